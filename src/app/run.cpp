#include "app/run.h"

#include <pthread.h>

#include <cstring>
#include <exception>

#include "app/context.h"
#include "app/embedded_assets.h"
#include "files/local_scheme.h"
#include "log/log.h"
#include "router/router.h"
#include "shell/headless/headless_backend.h"
#include "shell/plugins/plugins.h"
#include "shell/stop.h"

namespace kelmo {

namespace {

constexpr std::string_view kLogTarget = "kelmo_desktop_lib";

std::function<std::unique_ptr<shell::Backend>()>& window_backend_factory() {
  static auto* factory = new std::function<std::unique_ptr<shell::Backend>()>();
  return *factory;
}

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

struct ContextJob {
  std::function<shell::AppContext()> build;
  std::optional<shell::AppContext> context;
  std::string panic;
};

void* context_thread_body(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  try {
    job->context = job->build();
  } catch (const std::exception& e) {
    job->panic = e.what();
  } catch (...) {
    job->panic = "unknown panic";
  }
  return nullptr;
}

// Builds the context on a thread of its own with an 8 MiB stack and waits for it.
shell::AppContext build_context_on_startup_thread(std::function<shell::AppContext()> build) {
  ContextJob job{std::move(build), std::nullopt, {}};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, CONTEXT_THREAD_STACK_BYTES);
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, context_thread_body, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    shell::stop(fmt::format("unable to create thread with 8MiB stack: {}", std::strerror(rc)));
  }
  pthread_join(thread, nullptr);
  if (!job.context) {
    std::string text = fmt::format(
        "{}\nthe generated application context panicked during its creation\n", job.panic);
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
    std::_Exit(101);
  }
  return std::move(*job.context);
}

std::optional<updater::CheckOptions>& update_check_options() {
  static auto* options = new std::optional<updater::CheckOptions>();
  return *options;
}

}  // namespace

void set_update_check_options(updater::CheckOptions options) {
  update_check_options() = std::move(options);
}

void set_window_backend_factory(std::function<std::unique_ptr<shell::Backend>()> factory) {
  window_backend_factory() = std::move(factory);
}

int run_with(RunOptions options) {
  shell::Builder builder;
  builder.plugin(log_plugin(options.headless))
      .plugin(shell::plugins::opener_plugin())
      .plugin(shell::plugins::updater_plugin())
      .plugin(shell::plugins::dialog_plugin())
      .plugin(shell::plugins::process_plugin())
      .register_uri_scheme_protocol("kelmo-local", files::handle_local_file_request)
      .setup(setup_app)
      .invoke_handler(log_ipc_command);
  if (options.paths) builder.path_environment(*options.paths);

  // The asset record is constant data: the start-up thread gets it with build_context.
  std::function<shell::AppContext()> build = options.build_context;
  if (!build) build = [&table = assets::frontend()] { return kelmo::build_context(table); };
  shell::AppContext context = build_context_on_startup_thread(std::move(build));

  std::unique_ptr<shell::Backend> backend;
  if (options.headless) {
    backend = shell::headless::make_backend();
  } else if (options.window_backend) {
    backend = options.window_backend();
  }
  if (!backend) {
    shell::stop(
        "error while running Kelmo desktop app: no window system is available "
        "(start with --headless to run without a window)");
  }
  builder.backend(std::move(backend));
  auto app = builder.build(std::move(context));
  if (!app) shell::stop(fmt::format("error while running Kelmo desktop app: {}", app.error()));
  if (options.update_check) {
    app->manage<updater::CheckOptions>(
        std::make_shared<updater::CheckOptions>(std::move(*options.update_check)));
  }
  return app->run();
}

void run() {
  RunOptions options;
  for (const auto& arg : shell::process_arguments()) {
    if (arg == "--headless") options.headless = true;
  }
  options.window_backend = window_backend_factory();
  options.update_check = update_check_options();
  const int status = run_with(std::move(options));
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace kelmo
