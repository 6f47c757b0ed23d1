// The window program with a fixture front end (tests/gui/fixture) and test commands: the
// fixture page runs its checks and reports them through `gui_report`, which prints one line
// "gui-report: <json>" on standard output for the test to read. Log records go to standard
// output too, where the test looks for the shell's refusals of navigation. A line "ping" on
// standard input emits the event `gui-ping`, which the page answers with `gui_pong`.
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "app/context.h"
#include "app/run.h"
#include "files/local_scheme.h"
#include "json/read.h"
#include "json/write.h"
#include "log/log.h"
#include "router/router.h"
#include "shell/call_arguments.h"
#include "shell/plugins/plugins.h"
#include "shell/process.h"
#include "shell/window_module.h"

namespace kelmo::assets {
const shell::AssetTable& gui_fixture();
}

namespace {

using kelmo::shell::AppHandle;
using kelmo::shell::Call;
using kelmo::shell::SchemeRequest;
using kelmo::shell::SchemeResponder;
using kelmo::shell::SchemeResponse;

std::thread::id main_thread_id;

// The call's arguments as one line of canonical JSON text; "{}" for a byte payload.
std::string args_line(const Call& call) {
  const auto* args = std::get_if<kelmo::shell::JsonArgs>(&call.payload);
  if (args == nullptr) return "{}";
  auto canonical = kelmo::canonical_json(args->text());
  return canonical ? *canonical : "{}";
}

bool fixture_commands(AppHandle app, Call& call) {
  if (call.name == "gui_report" || call.name == "gui_pong") {
    const std::string line =
        (call.name == "gui_report" ? "gui-report: " : "gui-pong: ") + args_line(call) + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    call.responder.resolve(nullptr);
    return true;
  }
  if (call.name == "gui_drop" || call.name == "gui_drop_quick") {
    return true;  // taken and let go unanswered: the shell settles the page's promise
  }
  if (call.name == "gui_whoami" || call.name == "gui_whoami_quick") {
    kelmo::shell::ojson who;
    who["label"] = call.webview_label;
    who["from_app_origin"] = call.from_app_origin;
    who["origin"] = call.origin;
    who["on_main_thread"] = std::this_thread::get_id() == main_thread_id;
    call.responder.resolve(who);
    return true;
  }
  if (call.name == "gui_emit_from_thread") {
    using kelmo::shell::read_argument;
    const auto event = read_argument<std::optional<std::string>>(call, call.name, "event");
    const auto payload = read_argument<std::optional<nlohmann::json>>(call, call.name, "payload");
    if (!event || !payload) {
      call.responder.reject(!event ? event.error().message : payload.error().message);
      return true;
    }
    std::thread worker([app, name = event->value_or(""), value = payload->value_or(nullptr)] {
      (void)app.emit(name, kelmo::shell::ojson(value));
    });
    worker.join();
    call.responder.resolve(nullptr);
    return true;
  }
  return kelmo::router::route(app, call);
}

// The fixture's own addresses for the shell's checks; every other one goes to the program's
// kelmo-local handler, which serves what the page stored through the file commands.
void serve_local_file(AppHandle app, SchemeRequest request, SchemeResponder responder) {
  const auto path = request.uri.substr(0, request.uri.find('?'));
  if (path == "kelmo-local://localhost/echo") {
    kelmo::shell::ojson echo;
    echo["method"] = request.method;
    echo["uri"] = request.uri;
    echo["body"] = request.body;
    echo["header_count"] = request.headers.size();
    responder.respond(
        SchemeResponse{200, {{"Content-Type", "application/json"}}, kelmo::to_json_text(echo)});
    return;
  }
  if (path == "kelmo-local://localhost/frame.html") {
    // A frame of another origin inside the page: it reaches the message handler, but not the
    // bridge script and its key.
    responder.respond(SchemeResponse{200, {{"Content-Type", "text/html"}}, R"HTML(<script>
const result = { has_bridge: typeof window.__KELMO__ };
const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.kelmo;
const sent = channel
  ? channel.postMessage(JSON.stringify({ cmd: 'greet', args: { name: 'frame' } }))
  : Promise.resolve('no message handler');
sent.then((answer) => answer, (error) => ({ thrown: String(error) })).then((answer) => {
  result.answer = answer;
  parent.postMessage(result, '*');
});
</script>)HTML"});
    return;
  }
  if (path == "kelmo-local://localhost/other-origin-only") {
    // Allows a different origin: the page must not be able to read this.
    responder.respond(SchemeResponse{
        200,
        {{"Content-Type", "text/plain"}, {"Access-Control-Allow-Origin", "kelmo-app://elsewhere"}},
        "secret"});
    return;
  }
  kelmo::files::handle_local_file_request(std::move(app), std::move(request), std::move(responder));
}

}  // namespace

int main(int argc, char** argv) {
  kelmo::shell::standard_startup(argc, argv);
  main_thread_id = std::this_thread::get_id();
  auto loaded = kelmo::shell::load_window_backend(KELMO_WINDOW_MODULE);
  if (!loaded) {
    std::fprintf(stderr, "window fixture: %s\n", loaded.error().message.c_str());
    return 2;
  }
  auto backend = std::move(*loaded);
  if (!backend) {
    std::fprintf(stderr, "window fixture: no display\n");
    return 2;
  }
  std::vector<std::unique_ptr<kelmo::log::Output>> outputs;
  outputs.push_back(std::make_unique<kelmo::log::StreamOutput>(stdout));
  kelmo::log::Logger::instance().install(kelmo::log::default_filter(), std::move(outputs));

  kelmo::shell::plugins::Launcher launcher;
  launcher.start = [](const std::vector<std::string>& argv) -> kelmo::Status {
    std::string line = "gui-opened:";
    for (const auto& arg : argv) line += " " + arg;
    line += "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    return {};
  };
  launcher.run = [](const std::vector<std::string>&) -> kelmo::Result<int> { return 1; };

  kelmo::shell::Builder builder;
  builder.plugin(kelmo::shell::plugins::opener_plugin(launcher))
      .plugin(kelmo::shell::plugins::dialog_plugin())
      .register_uri_scheme_protocol("kelmo-local", serve_local_file)
      .setup(kelmo::setup_app)
      .before_exit(kelmo::before_exit)
      .invoke_handler(fixture_commands)
      .quick_commands([](std::string_view name) {
        return name.ends_with("_quick") || kelmo::router::is_quick_command(name);
      })
      .backend(std::move(backend));
  auto app = builder.build(kelmo::build_context(kelmo::assets::gui_fixture()));
  if (!app) {
    std::fprintf(stderr, "window fixture: %s\n", app.error().message.c_str());
    return 2;
  }
  std::thread([app = *app] {
    char line[64];
    while (std::fgets(line, sizeof line, stdin) != nullptr) {
      if (std::string_view(line).starts_with("ping")) (void)app.emit("gui-ping", nullptr);
    }
  }).detach();
  const auto status = app->run();
  if (!status) {
    std::fprintf(stderr, "window fixture: %s\n", status.error().message.c_str());
    kelmo::shell::end_process(2);
  }
  kelmo::shell::end_process(*status);  // as the program does: detached threads still run
}
