#include "shell/app.h"

#include <unistd.h>

#include <algorithm>
#include <asio/post.hpp>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include "log/log.h"
#include "shell/asset_resolver.h"
#include "shell/permissions.h"
#include "shell/plugins/core_plugins.h"
#include "shell/plugins/plugin_support.h"
#include "shell/process.h"
#include "shell/runtime.h"
#include "shell/stop_signals.h"
#include "support/ascii.h"
#include "support/commit_credit.h"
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
// How long an end whose wait reached its bound gives the refusals it just made to go out.
constexpr auto kRefusalsOut = std::chrono::milliseconds(500);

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

struct CallEntry;

// Where the program stands: it runs, it restarts (calls are answered, then the process is
// replaced), or it ends. Ending is final, and wins over a restart under way.
enum class Phase { Running, Restarting, Ending };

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
  EndOptions end_options;
  ChangeStopper change_stopper;
  std::atomic<bool> changes_stopped{false};  // by a restart's bound, until the restart fails
  InvokeHandler invoke;
  QuickCommandFilter quick;
  std::unique_ptr<Backend> backend;

  std::unique_ptr<ThreadPool> bridge;
  std::unique_ptr<ThreadPool> runtime;

  // The one discipline of the end and the restart. Under calls_mutex: the calls read and not
  // answered (a list through their entries), their count with the tasks calls started, and the
  // phase with the end's code and deadline. `phase` is also read without the lock where a stale
  // value is harmless.
  std::mutex calls_mutex;
  std::condition_variable calls_changed;
  std::size_t calls_in_flight = 0;
  CallEntry* calls = nullptr;
  std::atomic<Phase> phase{Phase::Running};
  int end_code = 0;
  std::chrono::steady_clock::time_point end_deadline;

  std::mutex listeners_mutex;
  std::uint64_t next_listener = 1;
  std::map<std::uint64_t, std::pair<std::string, EventListener>> listeners;

  AppCore(AppContext ctx, PathResolver resolver)
      : context(std::move(ctx)), paths(std::move(resolver)) {}
};

// A call read and not done yet: it wraps the call's responder, so that the call leaves the
// core's count once it is answered and its handler has returned (or every holder of its
// responder let go of it), and the core can refuse it before it starts or answer it when a
// restart gives up waiting.
struct CallEntry : std::enable_shared_from_this<CallEntry> {
  enum State { Queued, Started, Answered };

  CallEntry(AppCore* owner, Responder answer) : core(owner), inner(std::move(answer)) {}
  CallEntry(const CallEntry&) = delete;
  CallEntry& operator=(const CallEntry&) = delete;
  ~CallEntry() {
    // Let go of the call's own responder first: a backend answers a call nobody answered when
    // it does, and that answer belongs before the call stops counting.
    { Responder dropped = std::move(inner); }
    leave();
  }

  void answer(Answer value) {
    inner.answer(std::move(value));
    state = Answered;
    if (!answered.exchange(true)) release();
  }
  // The handler returned, or will never run.
  void returned() { release(); }
  // Whether the call may start now: false when it was refused meanwhile.
  bool start() {
    int queued = Queued;
    return state.compare_exchange_strong(queued, Started);
  }
  // Under calls_mutex: marks a call that has not started as answered; the caller answers it.
  bool take_unstarted() {
    int queued = Queued;
    return state.compare_exchange_strong(queued, Answered);
  }

  void release() {
    if (holds.fetch_sub(1) == 1) leave();
  }
  void leave() {
    if (left.exchange(true)) return;
    std::lock_guard lock(core->calls_mutex);
    if (registered) {
      (prev != nullptr ? prev->next : core->calls) = next;
      if (next != nullptr) next->prev = prev;
      --core->calls_in_flight;
      // Every change, not only the last: a wait from inside a call waits for one to be left.
      core->calls_changed.notify_all();
    }
  }
  // Under calls_mutex.
  void enter() {
    registered = true;
    next = core->calls;
    if (next != nullptr) next->prev = this;
    core->calls = this;
    ++core->calls_in_flight;
  }

  AppCore* core;
  Responder inner;
  CommitCredit credit;  // set by the database when the call commits a change
  std::atomic<int> state{Queued};
  std::atomic<int> holds{2};  // its answer and its handler's return
  std::atomic<bool> answered{false};
  std::atomic<bool> left{false};
  bool registered = false;  // the rest under calls_mutex
  CallEntry* prev = nullptr;
  CallEntry* next = nullptr;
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
// The call the current thread runs, if any: a wait from inside a call leaves that call out, a
// restart does not refuse its own call, and a task that a call starts counts as part of it.
thread_local const CallEntry* running_call = nullptr;

bool runs_a_call_of(const AppCore* core) {
  return running_call != nullptr && running_call->core == core;
}

void task_ended(AppCore& core) {
  std::lock_guard lock(core.calls_mutex);
  --core.calls_in_flight;
  core.calls_changed.notify_all();
}

// Under calls_mutex: the calls read and not answered, those not started first taken as refused
// (`unstarted`), and, with `started`, those running but the caller's own.
void collect_calls(AppCore& core, std::vector<std::shared_ptr<CallEntry>>& unstarted,
                   std::vector<std::shared_ptr<CallEntry>>* started) {
  for (CallEntry* entry = core.calls; entry != nullptr; entry = entry->next) {
    auto held = entry->weak_from_this().lock();
    if (!held) continue;  // being let go of: it leaves on its own
    if (held->take_unstarted()) {
      unstarted.push_back(std::move(held));
    } else if (started != nullptr && entry != running_call) {
      started->push_back(std::move(held));
    }
  }
}

void refuse_all(const std::vector<std::shared_ptr<CallEntry>>& calls, std::string_view text) {
  for (const auto& entry : calls) entry->answer(Answer{false, std::string(text)});
}
}  // namespace

Status AppHandle::spawn_waiting(std::function<void()> task) const {
  const bool for_a_call = runs_a_call_of(core_.get());
  if (for_a_call) {
    std::lock_guard lock(core_->calls_mutex);
    ++core_->calls_in_flight;
  }
  auto started =
      start_detached_thread({"task", 0}, [core = core_, for_a_call, task = std::move(task)] {
        task();
        if (for_a_call) task_ended(*core);
      });
  if (!started) {
    if (for_a_call) task_ended(*core_);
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

namespace {
// The refusal of a call that arrives, or would start, in `phase`.
std::string_view refusal_in(Phase phase) {
  return phase == Phase::Ending ? ENDING_TEXT : RESTARTING_TEXT;
}
}  // namespace

void AppHandle::dispatch(Call call) const {
  auto entry = std::make_shared<CallEntry>(core_.get(), std::move(call.responder));
  std::optional<Phase> refused;
  {
    std::lock_guard lock(core_->calls_mutex);
    if (const Phase phase = core_->phase; phase != Phase::Running) {
      refused = phase;
    } else {
      entry->enter();
    }
  }
  if (refused) {
    entry->answer(Answer{false, std::string(refusal_in(*refused))});
    return;
  }
  call.responder = Responder([entry](Answer answer) { entry->answer(std::move(answer)); });
  auto posted = core_->bridge->post([app = *this, entry, call = std::move(call)]() mutable {
    // Refused by an end or a restart before it started, it never runs.
    if (entry->start()) {
      running_call = entry.get();
      set_thread_commit_credit(&entry->credit);
      run_call(app, call);
      set_thread_commit_credit(nullptr);
      running_call = nullptr;
    }
    entry->returned();
  });
  if (!posted) {
    entry->answer(
        Answer{false, fmt::format("failed to start the bridge pool: {}", posted.error().message)});
    entry->returned();
  }
}

void AppHandle::deliver(Call call) const {
  // A plugin's command is never quick: the filter knows only the program's own commands.
  if (core_->quick && !call.name.starts_with(kPluginCallPrefix) && core_->quick(call.name)) {
    if (const Phase phase = core_->phase; phase != Phase::Running) {
      call.responder.reject(std::string(refusal_in(phase)));
      return;
    }
    run_call(*this, call);
    return;
  }
  dispatch(std::move(call));
}

bool AppHandle::restarts_process(std::string_view name) const {
  return name == "plugin:process|restart";
}

void AppHandle::give_up_on(const std::vector<std::shared_ptr<CallEntry>>& running,
                           std::string_view text) const {
  std::vector<std::shared_ptr<CallEntry>> unanswered;
  for (const auto& entry : running) {
    if (!entry->answered) unanswered.push_back(entry);
  }
  if (unanswered.empty()) return;
  // First nothing more of theirs may be committed; then the credits say who committed already.
  if (core_->change_stopper) {
    core_->change_stopper(*this, true);
    core_->changes_stopped = true;
  }
  std::vector<std::shared_ptr<CallEntry>> committed;
  for (auto& entry : unanswered) {
    if (entry->credit.committed) {
      committed.push_back(std::move(entry));
    } else {
      entry->answer(Answer{false, std::string(text)});
    }
  }
  if (committed.empty()) return;
  // A call that committed is past its change: refusing it would deny what kelmo.db holds. Its
  // later work is refused now, so its own answer comes soon.
  constexpr auto kLook = std::chrono::milliseconds(5);
  const auto until = std::chrono::steady_clock::now() + core_->end_options.committed_answer_wait;
  const auto all_answered = [&] {
    return std::ranges::all_of(committed, [](const auto& entry) { return entry->answered.load(); });
  };
  while (!all_answered() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(kLook);
  }
  for (const auto& entry : committed) {
    if (entry->answered) continue;
    LOG_WARN("shell: a call that committed a change gave no answer in {} ms",
             core_->end_options.committed_answer_wait.count());
    entry->answer(Answer{false, std::string(text)});
  }
}

void AppHandle::wait_for_calls() const {
  std::unique_lock lock(core_->calls_mutex);
  core_->calls_changed.wait(lock, [&] { return core_->calls_in_flight == 0; });
}

bool AppHandle::wait_for_calls_until(std::chrono::steady_clock::time_point deadline) const {
  const std::size_t own = runs_a_call_of(core_.get()) ? 1 : 0;
  std::unique_lock lock(core_->calls_mutex);
  return core_->calls_changed.wait_until(lock, deadline,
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
  std::vector<std::shared_ptr<CallEntry>> unstarted;
  {
    std::lock_guard lock(core_->calls_mutex);
    if (core_->phase == Phase::Ending) return;  // the first end asked for wins
    core_->phase = Phase::Ending;
    core_->end_code = code;
    core_->end_deadline = std::chrono::steady_clock::now() + core_->end_options.calls_wait;
    collect_calls(*core_, unstarted, nullptr);
    core_->calls_changed.notify_all();  // a restart waiting gives way
  }
  leave_at_once_on_stop_signal();
  refuse_all(unstarted, ENDING_TEXT);
  if (core_->backend) core_->backend->exit(code);
}

bool AppHandle::ending() const { return core_->phase == Phase::Ending; }

int AppHandle::finish_end(int code) const {
  {
    std::lock_guard lock(core_->calls_mutex);
    // The input ended and every call read was answered: an end of its own, with the backend's
    // status, whose bound is left for the output to take the last answers.
    if (core_->phase != Phase::Ending) {
      core_->phase = Phase::Ending;
      core_->end_code = code;
      core_->end_deadline = std::chrono::steady_clock::now() + core_->end_options.calls_wait;
    }
    code = core_->end_code;
  }
  leave_at_once_on_stop_signal();
  auto output_deadline = core_->end_deadline;
  if (!wait_for_calls_until(core_->end_deadline)) {
    LOG_WARN("shell: ending with calls still running after {} ms",
             core_->end_options.calls_wait.count());
    std::vector<std::shared_ptr<CallEntry>> unstarted;
    std::vector<std::shared_ptr<CallEntry>> running;
    {
      std::lock_guard lock(core_->calls_mutex);
      collect_calls(*core_, unstarted, &running);
    }
    refuse_all(unstarted, ENDING_TEXT);
    give_up_on(running, ENDING_TEXT);
    // The refusals just given go out unless the output is stuck.
    output_deadline = std::chrono::steady_clock::now() + kRefusalsOut;
  }
  if (core_->backend) core_->backend->close_output(output_deadline);
  const auto fold_deadline = std::chrono::steady_clock::now() + core_->end_options.fold_budget;
  std::call_once(core_->exit_hook_once, [&] {
    if (core_->before_exit) core_->before_exit(*this, fold_deadline);
  });
  return code;
}

void AppHandle::restart(const Responder& own) const {
  // The new run reads standard input from where this one stopped, and what this one read and
  // did not hand out is handed over to it: every call handed out is answered here, exactly once.
  std::vector<std::shared_ptr<CallEntry>> unstarted;
  {
    std::lock_guard lock(core_->calls_mutex);
    if (const Phase phase = core_->phase; phase != Phase::Running) {
      own.reject(std::string(refusal_in(phase)));
      return;
    }
    core_->phase = Phase::Restarting;
    collect_calls(*core_, unstarted, nullptr);
  }
  refuse_all(unstarted, RESTARTING_TEXT);
  unstarted.clear();
  const auto deadline = std::chrono::steady_clock::now() + core_->end_options.calls_wait;
  if (core_->backend) core_->backend->stop_input(deadline);
  const std::size_t own_count = runs_a_call_of(core_.get()) ? 1 : 0;
  std::vector<std::shared_ptr<CallEntry>> running;
  {
    std::unique_lock lock(core_->calls_mutex);
    if (!core_->calls_changed.wait_until(lock, deadline, [&] {
          return core_->calls_in_flight <= own_count || core_->phase == Phase::Ending;
        })) {
      LOG_WARN("shell: restarting with calls still running after {} ms",
               core_->end_options.calls_wait.count());
    }
    if (core_->phase == Phase::Ending) {
      lock.unlock();
      own.reject(std::string(ENDING_TEXT));
      return;  // the end runs: the backend takes no input again
    }
    collect_calls(*core_, unstarted, &running);
  }
  // Those still running were read before the restart, and the new run cannot answer them.
  refuse_all(unstarted, RESTARTING_TEXT);
  give_up_on(running, RESTARTING_TEXT);

  bool abandoned = false;
  auto replace = [&](int handover) -> Status {
    // An end asked for meanwhile, a stop signal not yet taken up by the backend included, wins
    // over the restart. The signal asks for its end here: the backend may have stopped looking.
    if (const int signal = caught_stop_signal(); core_->phase == Phase::Ending || signal != 0) {
      if (signal != 0) this->exit(128 + signal);  // the first end asked for wins
      abandoned = true;
      return {};
    }
    const std::string target = platform::executable_path();
    if (::access(target.c_str(), X_OK) != 0) {
      return fail("process: failed to restart {}: {}", target, std::strerror(errno));
    }
    // The answer may wait long on an output nobody reads, and the log a second.
    own.resolve(nullptr);
    flush_log();
    // The last look, right before the process goes. From here on no stop signal is taken: one
    // that comes during the exec stays pending, and the new run ends in order with it.
    const int signal = stop_taking_stop_signals();
    if (core_->phase == Phase::Ending || signal != 0) {
      if (signal != 0) this->exit(128 + signal);  // the first end asked for wins
      resume_taking_stop_signals();               // a second signal leaves at once
      abandoned = true;
      return {};
    }
    Status replaced = platform::rerun(target, process_arguments(), handover);
    resume_taking_stop_signals();
    return replaced;
  };
  Status failed = core_->backend ? core_->backend->replace_process(replace) : replace(-1);
  if (abandoned || core_->phase == Phase::Ending) {
    own.reject(std::string(ENDING_TEXT));
    return;  // the end runs: the backend takes no input again
  }
  LOG_ERROR("{}", failed.error().message);
  if (core_->changes_stopped.exchange(false) && core_->change_stopper) {
    core_->change_stopper(*this, false);
  }
  own.reject(failed.error().message);
  {
    std::lock_guard lock(core_->calls_mutex);
    if (core_->phase == Phase::Restarting) core_->phase = Phase::Running;
  }
  if (core_->backend) core_->backend->resume_input();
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

void Backend::close_output(std::chrono::steady_clock::time_point) {}

void Backend::stop_input(std::chrono::steady_clock::time_point) {}

void Backend::resume_input() {}

Status Backend::replace_process(const std::function<Status(int handover)>& replace) {
  return replace(-1);
}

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

Builder& Builder::end_options(EndOptions options) {
  end_options_ = options;
  return *this;
}

Builder& Builder::change_stopper(ChangeStopper stopper) {
  change_stopper_ = std::move(stopper);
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
  core->end_options = end_options_;
  core->change_stopper = std::move(change_stopper_);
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
  {
    // A test harness runs one application over several inputs; the program runs it once.
    std::lock_guard lock(core_->calls_mutex);
    core_->phase = Phase::Running;
    core_->end_code = 0;
  }
  auto ended = core_->backend->run(app, [app]() -> Status {
    if (!app.core_->setup) return {};
    auto status = app.core_->setup(app);
    if (status) return {};
    if (status.error().whole_stop_text) return fail(std::move(status.error().message));
    return std::unexpected(setup_failed(
        fmt::format("error encountered during setup hook: {}", status.error().message)));
  });
  if (!ended) return ended;
  return finish_end(*ended);
}

void set_process_arguments(std::vector<std::string> args) { arguments_storage() = std::move(args); }
const std::vector<std::string>& process_arguments() { return arguments_storage(); }

}  // namespace kelmo::shell
