#include "app/run.h"

#include <unistd.h>

#include <cstdio>
#include <exception>
#include <optional>
#include <source_location>
#include <span>
#include <string_view>

#include "app/arguments.h"
#include "app/context.h"
#include "app/embedded_assets.h"
#include "app/embedded_config.h"
#include "files/local_scheme.h"
#include "log/log.h"
#include "router/router.h"
#include "shell/headless/headless_backend.h"
#include "shell/plugins/plugins.h"
#include "shell/process.h"
#include "shell/window_module.h"
#include "support/platform.h"
#include "support/thread.h"

namespace kelmo {

namespace {

// The logging plugin: standard output (standard error in headless mode) and the log file.
shell::Plugin log_plugin(bool console_on_stderr) {
  shell::Plugin plugin;
  plugin.name = "log";
  plugin.init = [console_on_stderr](shell::AppHandle app) -> Status {
    auto file = app.paths().log_file();
    if (!file) return std::unexpected(file.error());
    if (auto made = shell::create_private_dirs(file->parent_path()); !made) return made;
    auto output = log::FileOutput::open(*file);
    if (!output) return std::unexpected(output.error());
    std::vector<std::unique_ptr<log::Output>> outputs;
    outputs.push_back(std::make_unique<log::StreamOutput>(console_on_stderr ? stderr : stdout));
    outputs.push_back(std::move(*output));
    log::Logger::instance().install(log::default_filter(), std::move(outputs));
    return {};
  };
  return plugin;
}

// The source file as the user may see it: relative to src/. The compiler names it by the path
// it was given, which is the build machine's own.
std::string_view source_file_name(std::string_view path) {
  const auto at = path.rfind("/src/");
  return at == std::string_view::npos ? path : path.substr(at + 5);
}

// Writes `text` to `fd` whole, after what standard output holds, and ends the process.
[[noreturn]] void finish(int fd, std::string_view text, int status) {
  std::fflush(stdout);
  (void)platform::write_all(fd, text);
  shell::end_process(status);
}

// Stops start-up: the text and the place of the stop go to standard error and the process ends
// with status 101, the status of a start-up that could not go on.
[[noreturn]] void stop(std::string_view text,
                       std::source_location where = std::source_location::current()) {
  finish(STDERR_FILENO,
         fmt::format("kelmo-desktop stopped at {}:{}:\n{}\n", source_file_name(where.file_name()),
                     where.line(), text),
         101);
}

// --help, --version and a refused argument end the process before anything starts: no window
// system, no folders, no log file.
[[noreturn]] void answer_command_line(const Result<CommandLine>& line) {
  if (!line) {
    finish(STDERR_FILENO, fmt::format("{}\n\n{}", line.error().message, usage_text()), 2);
  }
  if (line->help) finish(STDOUT_FILENO, usage_text(), 0);
  auto config = parse_config(config::embedded_file("app.json"));
  if (!config) stop(config.error().message);
  finish(STDOUT_FILENO, fmt::format("kelmo-desktop {}\n", config->version), 0);
}

// The context, built on a thread of its own with an 8 MiB stack while the main thread goes on
// with other start-up work (loading the window module): take() waits for it.
class ContextBuild {
 public:
  explicit ContextBuild(std::function<shell::AppContext()> build) : build_(std::move(build)) {
    auto thread = start_joined_thread({"context", CONTEXT_THREAD_STACK_BYTES}, [this] {
      try {
        context_ = build_();
      } catch (const std::exception& e) {
        panic_ = e.what();
      } catch (...) {
        panic_ = "unknown panic";
      }
    });
    if (!thread) stop(fmt::format("unable to create thread with 8MiB stack: {}", thread.error()));
    thread_.emplace(std::move(*thread));
  }
  ContextBuild(const ContextBuild&) = delete;
  ContextBuild& operator=(const ContextBuild&) = delete;

  shell::AppContext take() {
    thread_->join();
    if (!context_) {
      const std::string text = fmt::format(
          "{}\nthe generated application context panicked during its creation\n", panic_);
      std::fwrite(text.data(), 1, text.size(), stderr);
      shell::end_process(101);
    }
    return std::move(*context_);
  }

 private:
  std::function<shell::AppContext()> build_;
  std::optional<shell::AppContext> context_;
  std::string panic_;
  std::optional<JoinedThread> thread_;
};

}  // namespace

int run_with(RunOptions options) {
  shell::Builder builder;
  builder.plugin(log_plugin(options.headless))
      .plugin(shell::plugins::opener_plugin())
      .plugin(shell::plugins::updater_plugin())
      .plugin(shell::plugins::dialog_plugin())
      .plugin(shell::plugins::process_plugin())
      .register_uri_scheme_protocol("kelmo-local", files::handle_local_file_request)
      .setup(setup_app)
      .before_exit(before_exit)
      .change_stopper(stop_database_changes)
      .invoke_handler(router::route)
      .quick_commands(router::is_quick_command);
  if (options.paths) builder.path_environment(*options.paths);
  if (options.end) builder.end_options(*options.end);

  // The asset record is constant data: the start-up thread gets it with build_context.
  std::function<shell::AppContext()> build = options.build_context;
  if (!build) build = [&table = assets::frontend()] { return kelmo::build_context(table); };
  ContextBuild context_build(std::move(build));

  // The window module (GTK and WebKit with it) loads and starts while the context is built: the
  // two share nothing. The context's failure is still the one reported first.
  std::unique_ptr<shell::Backend> backend;
  std::optional<Error> backend_failure;
  if (options.headless) {
    // A headless run is started per task, and its caller waits for the first answer: its code
    // is mapped in one step while the start-up thread builds the context (this thread has
    // nothing else to do then), so that no later first call into a page of it faults. The
    // window's process lives long, and code it never runs would only add to its memory.
    platform::map_program_code();
    backend = shell::headless::make_backend();
  } else if (options.window_backend) {
    auto loaded = options.window_backend();
    if (loaded) {
      backend = std::move(*loaded);
    } else {
      backend_failure = std::move(loaded.error());
    }
  }
  shell::AppContext context = context_build.take();
  if (backend_failure) {
    stop(fmt::format("error while running Kelmo desktop app: {}", *backend_failure));
  }
  if (!backend) {
    stop(
        "error while running Kelmo desktop app: no window system is available "
        "(start with --headless to run without a window)");
  }
  builder.backend(std::move(backend));
  auto app = builder.build(std::move(context));
  if (!app) stop(fmt::format("error while running Kelmo desktop app: {}", app.error()));
  if (options.update_check) {
    app->manage<updater::CheckOptions>(
        std::make_shared<updater::CheckOptions>(std::move(*options.update_check)));
  }
  if (options.sync_worker) {
    app->manage<sync::WorkerOptions>(
        std::make_shared<sync::WorkerOptions>(std::move(*options.sync_worker)));
  }
  auto status = app->run();
  if (!status) stop(status.error().message);
  return *status;
}

void run(RunOptions options) {
  const auto& arguments = shell::process_arguments();
  auto line = read_command_line(std::span(arguments).subspan(arguments.empty() ? 0 : 1));
  if (!line || line->help || line->version) answer_command_line(line);
  options.headless = line->headless;
  options.window_backend = []() -> Result<std::unique_ptr<shell::Backend>> {
    auto path = shell::window_module_path();
    if (!path) return std::unexpected(std::move(path.error()));
    return shell::load_window_backend(*path);
  };
  shell::end_process(run_with(std::move(options)));
}

}  // namespace kelmo
