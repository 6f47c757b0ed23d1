#include "shell/app.h"

#include <algorithm>
#include <asio/post.hpp>
#include <atomic>
#include <condition_variable>
#include <mutex>

#include "log/log.h"
#include "shell/asset_resolver.h"
#include "shell/permissions.h"
#include "shell/plugins/core_plugins.h"
#include "shell/plugins/plugin_support.h"
#include "shell/runtime.h"
#include "support/ascii.h"
#include "support/platform.h"
#include "support/thread.h"
#include "support/thread_pool.h"

namespace kelmo::shell {

namespace {
constexpr std::string_view kLogTarget = "kelmo_desktop_lib::shell";
// The bridge pool runs command calls, so database work never blocks the window. A command holds
// at most one of the database pool's five connections at a time and the sync worker holds one
// through each cycle: with four bridge threads, calls and the worker never wait for each other's
// connections, while the front end's bursts of independent calls still run side by side.
constexpr std::size_t kBridgeThreads = 4;
// The async runtime drives the waits that run on Asio (the sign-in listener's sockets and
// timers); tasks that block while they wait get threads of their own (spawn_waiting). Its
// threads only run the short steps between waits, so four keep a slow step from delaying the
// others, and none of them holds a database connection.
constexpr std::size_t kRuntimeThreads = 4;

std::vector<std::string>& arguments_storage() {
  static auto* args = new std::vector<std::string>();
  return *args;
}
}  // namespace

namespace {
// Every core ever built. A core lives until the process ends, and this list says so: what it
// owns stays reachable, so a leak checker counts it as kept rather than lost.
void keep_for_the_process(AppCore* core) {
  static auto* mutex = new std::mutex();
  static auto* cores = new std::vector<AppCore*>();
  std::lock_guard lock(*mutex);
  cores->push_back(core);
}
}  // namespace

struct AppCore {
  AppContext context;
  PathResolver paths;
  StateRegistry states;
  std::vector<Plugin> plugins;
  std::vector<std::string> page_scripts;
  std::map<std::string, SchemeHandler, std::less<>> schemes;
  SetupHook setup;
  ExitHook before_exit;
  std::once_flag exit_hook_once;
  InvokeHandler invoke;
  QuickCommandFilter quick;
  std::unique_ptr<Backend> backend;

  std::unique_ptr<ThreadPool> bridge;
  std::unique_ptr<ThreadPool> runtime;

  std::mutex calls_mutex;
  std::condition_variable calls_idle;
  std::size_t calls_in_flight = 0;  // calls on the bridge pool and the tasks they started
  std::atomic<bool> restarting{false};

  std::mutex listeners_mutex;
  std::uint64_t next_listener = 1;
  std::map<std::uint64_t, std::pair<std::string, EventListener>> listeners;

  AppCore(AppContext ctx, PathResolver resolver)
      : context(std::move(ctx)), paths(std::move(resolver)) {}
};

Status check_event_name(std::string_view name) {
  const bool valid = !name.empty() && std::ranges::all_of(name, [](char c) {
    return ascii::is_alnum(c) || c == '-' || c == '/' || c == ':' || c == '_';
  });
  if (!valid) {
    return fail("Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.");
  }
  return {};
}

const AppContext& AppHandle::context() const { return core_->context; }
const PathResolver& AppHandle::paths() const { return core_->paths; }
StateRegistry& AppHandle::states() const { return core_->states; }
const std::vector<std::string>& AppHandle::page_scripts() const { return core_->page_scripts; }

std::vector<std::string> AppHandle::uri_schemes() const {
  std::vector<std::string> names;
  for (const auto& [name, handler] : core_->schemes) names.push_back(name);
  return names;
}

Status AppHandle::emit(std::string_view event, const nlohmann::ordered_json& payload) const {
  if (auto checked = check_event_name(event); !checked) return checked;
  std::vector<EventListener> matching;
  {
    std::lock_guard lock(core_->listeners_mutex);
    for (const auto& [id, entry] : core_->listeners) {
      if (entry.first == event) matching.push_back(entry.second);
    }
  }
  Status delivered;
  if (core_->backend) delivered = core_->backend->deliver_event(event, payload);
  for (const auto& listener : matching) listener(payload);
  return delivered;
}

std::uint64_t AppHandle::listen(std::string event, EventListener listener) const {
  std::lock_guard lock(core_->listeners_mutex);
  const auto id = core_->next_listener++;
  core_->listeners.emplace(id, std::make_pair(std::move(event), std::move(listener)));
  return id;
}

void AppHandle::unlisten(std::uint64_t id) const {
  std::lock_guard lock(core_->listeners_mutex);
  core_->listeners.erase(id);
}

namespace {
// The core whose call the current thread runs, if any: a wait from inside a call leaves that
// call out, and a task that a call starts counts as part of it.
thread_local const AppCore* running_call_of = nullptr;

void call_returned(AppCore& core) {
  std::lock_guard lock(core.calls_mutex);
  --core.calls_in_flight;
  // Every return, not only the last: a wait from inside a call waits for one to be left.
  core.calls_idle.notify_all();
}
}  // namespace

Status AppHandle::spawn_waiting(std::function<void()> task) const {
  const bool for_a_call = running_call_of == core_.get();
  if (for_a_call) {
    std::lock_guard lock(core_->calls_mutex);
    ++core_->calls_in_flight;
  }
  auto started =
      start_detached_thread({"task", 0}, [core = core_, for_a_call, task = std::move(task)] {
        task();
        if (for_a_call) call_returned(*core);
      });
  if (!started) {
    if (for_a_call) call_returned(*core_);
    return fail("failed to spawn thread: {}", started.error().message);
  }
  return {};
}

struct RuntimeAccess {
  static asio::any_io_executor executor(const AppHandle& app) {
    if (auto serving = app.core_->runtime->serve_loop(); !serving) {
      LOG_ERROR("shell: failed to start the async runtime: {}", serving.error());
    }
    return app.core_->runtime->context().get_executor();
  }
};

asio::any_io_executor runtime_executor(const AppHandle& app) {
  return RuntimeAccess::executor(app);
}

namespace {
// Runs a call where it is, answering whatever its handler throws. handle_call may move the call
// on, so its name and responder are kept aside.
void run_call(const AppHandle& app, Call& call) {
  const std::string name = call.name;
  const auto responder = call.responder;
  answer_failures(name, responder, [&] { app.handle_call(call); });
}
}  // namespace

void AppHandle::start_call_thread() const {
  if (auto serving = core_->bridge->serve_loop(); !serving) {
    LOG_ERROR("shell: failed to start the bridge pool: {}", serving.error());
  }
}

void AppHandle::dispatch(Call call) const {
  {
    std::lock_guard lock(core_->calls_mutex);
    ++core_->calls_in_flight;
  }
  const auto refuse = call.responder;
  auto posted = core_->bridge->post([app = *this, call = std::move(call)]() mutable {
    if (app.core_->restarting) {
      call.responder.reject(std::string(RESTARTING_TEXT));
    } else {
      running_call_of = app.core_.get();
      run_call(app, call);
      running_call_of = nullptr;
    }
    call_returned(*app.core_);
  });
  if (!posted) {
    refuse.reject(fmt::format("failed to start the bridge pool: {}", posted.error().message));
    call_returned(*core_);
  }
}

void AppHandle::deliver(Call call) const {
  // A plugin's command is never quick: the filter knows only the program's own commands.
  if (core_->quick && !call.name.starts_with(kPluginCallPrefix) && core_->quick(call.name)) {
    run_call(*this, call);
    return;
  }
  dispatch(std::move(call));
}

void AppHandle::wait_for_calls() const {
  std::unique_lock lock(core_->calls_mutex);
  core_->calls_idle.wait(lock, [&] { return core_->calls_in_flight == 0; });
}

bool AppHandle::wait_for_calls_until(std::chrono::steady_clock::time_point deadline) const {
  const std::size_t own = running_call_of == core_.get() ? 1 : 0;
  std::unique_lock lock(core_->calls_mutex);
  return core_->calls_idle.wait_until(lock, deadline,
                                      [&] { return core_->calls_in_flight <= own; });
}

void AppHandle::handle_call(Call& call) const {
  if (auto allowed = check_call(core_->context.permissions.get(), call); !allowed) {
    call.responder.reject(allowed.error().message);
    return;
  }
  if (call.name.starts_with(kPluginCallPrefix)) {
    std::string_view rest = std::string_view(call.name).substr(kPluginCallPrefix.size());
    auto bar = rest.find('|');
    if (bar != std::string_view::npos) {
      auto module = rest.substr(0, bar);
      auto command = rest.substr(bar + 1);
      for (const auto& plugin : core_->plugins) {
        if (plugin.name != module) continue;
        if (auto it = plugin.commands.find(command); it != plugin.commands.end()) {
          it->second(*this, std::move(call));
          return;
        }
        if (plugin.fallback) {
          plugin.fallback(*this, std::move(call));
          return;
        }
        break;
      }
    }
    call.responder.reject(fmt::format("Command {} not found", call.name));
    return;
  }
  if (!core_->invoke || !core_->invoke(*this, call)) {
    call.responder.reject(fmt::format("Command {} not found", call.name));
  }
}

void AppHandle::handle_scheme_request(std::string_view scheme, SchemeRequest request,
                                      SchemeResponder responder) const {
  if (scheme == kAppScheme && !core_->schemes.contains(scheme)) {
    const auto& assets = core_->context.assets;
    responder.respond(
        assets ? serve_app_asset(*assets, request.uri)
               : SchemeResponse{500, {{"Content-Type", "text/plain"}}, "no embedded front end"});
    return;
  }
  auto it = core_->schemes.find(scheme);
  if (it == core_->schemes.end()) {
    responder.respond(SchemeResponse{404, {{"Content-Type", "text/plain"}}, "not found"});
    return;
  }
  it->second(*this, std::move(request), std::move(responder));
}

void AppHandle::exit(int code) const {
  if (core_->backend) core_->backend->exit(code);
}

void AppHandle::run_exit_hook() const {
  std::call_once(core_->exit_hook_once, [this] {
    if (core_->before_exit) core_->before_exit(*this);
  });
}

Status AppHandle::restart() const {
  // The new run reads standard input from where this one stopped, so nothing this run has read
  // may be left unanswered when it is replaced.
  const auto deadline = std::chrono::steady_clock::now() + ORDERLY_END_WAIT;
  core_->restarting = true;
  if (core_->backend) core_->backend->stop_input(deadline);
  if (!wait_for_calls_until(deadline)) {
    LOG_WARN("shell: restarting with calls still running after {} s", ORDERLY_END_WAIT.count());
  }
  auto rerun = [] { return platform::rerun(platform::executable_path(), process_arguments()); };
  auto failed = core_->backend ? core_->backend->replace_process(rerun) : rerun();
  core_->restarting = false;
  if (core_->backend) core_->backend->resume_input();
  return failed;
}

void AppHandle::window_command(Call call) const {
  if (!core_->backend) {
    plugins::reject_not_supported(call);
    return;
  }
  core_->backend->window_command(std::move(call));
}

void AppHandle::show_dialog(DialogRequest request, Call call) const {
  if (!core_->backend) {
    plugins::reject_not_supported(call);
    return;
  }
  core_->backend->show_dialog(std::move(request), std::move(call));
}

void Backend::stop_input(std::chrono::steady_clock::time_point) {}

void Backend::resume_input() {}

Status Backend::replace_process(const std::function<Status()>& replace) { return replace(); }

void Backend::window_command(Call call) { plugins::reject_not_supported(call); }

void Backend::show_dialog(DialogRequest, Call call) { plugins::reject_not_supported(call); }

Builder& Builder::plugin(Plugin plugin) {
  plugins_.push_back(std::move(plugin));
  return *this;
}

Builder& Builder::register_uri_scheme_protocol(std::string scheme, SchemeHandler handler) {
  schemes_.emplace_back(std::move(scheme), std::move(handler));
  return *this;
}

Builder& Builder::setup(SetupHook hook) {
  setup_ = std::move(hook);
  return *this;
}

Builder& Builder::before_exit(ExitHook hook) {
  before_exit_ = std::move(hook);
  return *this;
}

Builder& Builder::invoke_handler(InvokeHandler handler) {
  invoke_ = std::move(handler);
  return *this;
}

Builder& Builder::quick_commands(QuickCommandFilter filter) {
  quick_ = std::move(filter);
  return *this;
}

Builder& Builder::backend(std::unique_ptr<Backend> backend) {
  backend_ = std::move(backend);
  return *this;
}

Builder& Builder::path_environment(PathEnvironment env) {
  path_env_ = std::move(env);
  return *this;
}

Result<AppHandle> Builder::build(AppContext context) {
  PathResolver resolver(context.config.identifier, context.package.name,
                        path_env_ ? *path_env_ : PathEnvironment::system());
  // The core is never destroyed: detached threads hold handles until the process ends.
  auto* core = new AppCore(std::move(context), std::move(resolver));
  keep_for_the_process(core);
  std::shared_ptr<AppCore> shared(core, [](AppCore*) {});
  core->setup = std::move(setup_);
  core->before_exit = std::move(before_exit_);
  core->invoke = std::move(invoke_);
  core->quick = std::move(quick_);
  core->backend = std::move(backend_);
  for (auto& [name, handler] : schemes_) core->schemes.emplace(name, std::move(handler));
  // Both pools start a thread only when a call or a task finds every thread taken: a start that
  // answers one call makes one thread, not eight.
  core->bridge = ThreadPool::start_lazily("bridge", kBridgeThreads);
  core->runtime = ThreadPool::start_lazily("runtime", kRuntimeThreads);
  AppHandle app(shared);
  // The shell's own modules come first, then the plugins in the order of their registration.
  std::vector<Plugin> plugins = plugins::core_plugins();
  for (auto& plugin : plugins_) plugins.push_back(std::move(plugin));
  plugins_.clear();
  for (auto& plugin : plugins) {
    if (plugin.init) {
      if (auto status = plugin.init(app); !status) {
        return fail("plugin {} failed to initialize: {}", plugin.name, status.error().message);
      }
    }
    for (const auto& script : plugin.page_scripts) core->page_scripts.push_back(script);
    core->plugins.push_back(std::move(plugin));
  }
  return app;
}

Error setup_failed(std::string_view detail) {
  return Error{fmt::format("Failed to setup app: {}", detail)};
}

Result<int> AppHandle::run() const {
  if (!core_->backend) return fail("error while running Kelmo desktop app: no window backend");
  auto app = *this;
  auto ended = core_->backend->run(app, [app]() -> Status {
    if (!app.core_->setup) return {};
    auto status = app.core_->setup(app);
    if (status) return {};
    if (status.error().whole_stop_text) return fail(std::move(status.error().message));
    return std::unexpected(setup_failed(
        fmt::format("error encountered during setup hook: {}", status.error().message)));
  });
  if (ended) run_exit_hook();
  return ended;
}

void set_process_arguments(std::vector<std::string> args) { arguments_storage() = std::move(args); }
const std::vector<std::string>& process_arguments() { return arguments_storage(); }

}  // namespace kelmo::shell
