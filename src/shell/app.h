// The shell core: the application handle that the program's code holds, the builder that
// start-up fills, and the backend interface that a window system (or the headless bridge)
// implements. Nothing here includes a window system's headers.
//
// Thread-safety: AppHandle is copyable and every member may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "shell/app_context.h"
#include "shell/call.h"
#include "shell/dialog_request.h"
#include "shell/paths.h"
#include "shell/state_registry.h"
#include "support/exactly_once.h"
#include "support/result.h"

namespace kelmo::shell {

class AppHandle;

// How long an orderly end (or a restart) waits for the calls already running before it goes on
// without them.
inline constexpr std::chrono::seconds ORDERLY_END_WAIT{10};
// The answer of a call read while a restart was under way, before it started.
inline constexpr std::string_view RESTARTING_TEXT = "the program is restarting";

struct EndOptions {
  std::chrono::milliseconds calls_wait{10'000};
  std::chrono::milliseconds fold_budget{5'000};
};

// ---- custom URI schemes -----------------------------------------------------------------------

struct SchemeRequest {
  std::string method;
  std::string uri;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

struct SchemeResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// Delivers exactly one response; later ones are dropped.
class SchemeResponder {
 public:
  using Sink = std::function<void(SchemeResponse)>;
  SchemeResponder() = default;
  explicit SchemeResponder(Sink sink) : once_(std::move(sink)) {}
  void respond(SchemeResponse response) const { once_.deliver(std::move(response)); }

 private:
  ExactlyOnce<SchemeResponse> once_;
};

using SchemeHandler = std::function<void(AppHandle, SchemeRequest, SchemeResponder)>;

// ---- plugins ----------------------------------------------------------------------------------

// A plugin command gets the application handle and the call, and answers through the call.
using PluginCommand = std::function<void(AppHandle, Call)>;

struct Plugin {
  std::string name;
  std::function<Status(AppHandle)> init;  // run when the application is built, in order
  std::map<std::string, PluginCommand, std::less<>> commands;
  // Answers the plugin's calls that `commands` does not hold. The permission check runs
  // first, so only granted commands ever reach it.
  PluginCommand fallback;
  std::vector<std::string> page_scripts;  // injected at document start into every page
};

// ---- the backend --------------------------------------------------------------------------------

// What a window system (or the headless bridge) provides to the core.
class Backend {
 public:
  virtual ~Backend() = default;
  // Runs the event loop on the calling (main) thread. Once the loop is ready it creates the
  // configured windows and then calls `ready`. Answers the process exit status when the loop
  // has ended and the calls it took are done (at most ORDERLY_END_WAIT after an exit()); when a
  // window cannot be created (setup_failed(its error)) or `ready` fails (its error unchanged) it
  // ends the loop at once and answers that error, the text start-up stops with.
  virtual Result<int> run(AppHandle app, std::function<Status()> ready) = 0;
  // Delivers an event to every webview.
  virtual Status deliver_event(std::string_view name, const nlohmann::ordered_json& payload) = 0;
  // Asks the event loop to end in order with `code`, from any thread, and returns at once: the
  // backend takes no new lines or messages from then on, waits for the calls already running
  // (at most ORDERLY_END_WAIT) and then returns `code` from run(). The single orderly end:
  // exit(), the last window closed, a stop signal (TERM, INT, HUP: 128 + its number).
  virtual void exit(int code) = 0;
  // For a restart: takes no new lines or messages until resume_input(), and returns once what
  // was already read has been handed on (see AppHandle::restart) and the backend's own work in
  // flight is answered, or `deadline` passes. A backend whose messages go through dispatch()
  // alone needs neither.
  virtual void stop_input(std::chrono::steady_clock::time_point deadline);
  virtual void resume_input();
  // Runs `replace`, which replaces the process and returns only when that failed, once no line
  // or message is half written, and answers what it answers.
  virtual Status replace_process(const std::function<Status()>& replace);

  // A command of the window module ("plugin:window|<command>", checked already) for the
  // window that its "label" argument names, else the calling window. Answers through the
  // call's responder, from any thread. A backend without windows answers that the command is
  // not supported.
  virtual void window_command(Call call);
  // Shows a native dialog over the calling window and answers when the user is done with it.
  virtual void show_dialog(DialogRequest request, Call call);
};

// ---- the application ----------------------------------------------------------------------------

// How the set-up hook fails. The shell reports the hook's error as a failed set-up ("Failed to
// setup app: error encountered during setup hook: {}"), unless the hook gives the whole text
// that start-up stops with.
struct SetupError {
  std::string message;
  bool whole_stop_text = false;
};
using SetupStatus = std::expected<void, SetupError>;
using SetupHook = std::function<SetupStatus(AppHandle)>;
// Answers whether a command of the call's name exists; when it does, it owns the answer.
using InvokeHandler = std::function<bool(AppHandle, Call&)>;
// Answers whether the command of that name is declared quick: it does no I/O and never waits,
// so its call is handled where it arrives rather than carried to the bridge pool and back.
using QuickCommandFilter = std::function<bool(std::string_view name)>;
using EventListener = std::function<void(const nlohmann::ordered_json& payload)>;
// Runs once when the program ends in order (see Builder::before_exit).
using ExitHook = std::function<void(AppHandle)>;

struct AppCore;

class AppHandle {
 public:
  AppHandle() = default;
  explicit AppHandle(std::shared_ptr<AppCore> core) : core_(std::move(core)) {}

  const AppContext& context() const;
  const PathResolver& paths() const;
  StateRegistry& states() const;

  template <class T>
  bool manage(std::shared_ptr<T> state) const {
    return states().manage<T>(std::move(state));
  }
  template <class T>
  std::shared_ptr<T> try_state() const {
    return states().try_get<T>();
  }

  // Sends an event to every webview and to the shell's own listeners.
  Status emit(std::string_view event, const nlohmann::ordered_json& payload) const;
  std::uint64_t listen(std::string event, EventListener listener) const;
  void unlisten(std::uint64_t id) const;

  // Runs `task`, which waits (on the network, on a listener), on a thread of its own, so that
  // no wait ever holds a runtime thread: any number of tasks wait at once and a quick one
  // answers at once. A task started by a call counts as part of that call until it ends (see
  // wait_for_calls). `task` must not throw. Fails only when no thread can be started.
  Status spawn_waiting(std::function<void()> task) const;

  // Starts the bridge pool's first thread now rather than with the first call, for a backend
  // whose first call comes right after start-up: that call then finds a thread waiting for it.
  // A failure is logged; dispatch() tries again and answers a call that finds no thread.
  void start_call_thread() const;
  // Hands a call to the bridge pool; the answer goes out through the call's responder. While a
  // restart is under way a call is refused with RESTARTING_TEXT instead of started.
  void dispatch(Call call) const;
  // Runs a call of a quick command (see QuickCommandFilter) to completion on the calling
  // thread, and hands any other call to the bridge pool.
  void deliver(Call call) const;
  // Runs a call to completion on the calling thread (the bridge pool's body).
  void handle_call(Call& call) const;
  // Blocks until every call handed to the bridge pool has returned from its handler and every
  // task those calls started has ended.
  void wait_for_calls() const;
  // The same, bounded: answers false when `deadline` passed first. Called from inside a call, it
  // does not wait for that call itself.
  bool wait_for_calls_until(std::chrono::steady_clock::time_point deadline) const;

  // Serves a request of a webview to one of the application's schemes: kelmo-app from the
  // embedded front end, any other by the handler registered for it; unknown schemes answer
  // 404. Every backend hands its scheme requests here, so they all reach the same handlers.
  void handle_scheme_request(std::string_view scheme, SchemeRequest request,
                             SchemeResponder responder) const;
  // The names of the registered custom schemes, which a webview backend registers with its
  // webview.
  std::vector<std::string> uri_schemes() const;
  const std::vector<std::string>& page_scripts() const;

  // Asks the backend to end in order with `code` (Backend::exit) and returns at once; run()
  // then runs the exit hook and answers `code`.
  void exit(int code) const;
  // Replaces the process with a new run of the program's executable, with the arguments it
  // was started with. First every call already read is answered: the backend stops taking
  // input and hands on what it has read, calls not yet started are refused with
  // RESTARTING_TEXT, and those running are waited for (at most ORDERLY_END_WAIT). Returns only
  // when the new run could not be started; the program then takes calls again.
  Status restart() const;

  // Hand work to the backend's windows (see Backend).
  void window_command(Call call) const;
  void show_dialog(DialogRequest request, Call call) const;

  // Runs the event loop on the main thread; once it is ready the backend creates the windows
  // and the set-up hook runs. Answers the process exit status when the loop ends, after the
  // exit hook, or the text that start-up stops with when the windows or the set-up hook fail.
  Result<int> run() const;

  explicit operator bool() const { return static_cast<bool>(core_); }

 private:
  friend struct RuntimeAccess;  // shell/runtime.h
  void run_exit_hook() const;
  std::shared_ptr<AppCore> core_;
};

// "Failed to setup app: {detail}": how start-up reports a window that cannot be created and a
// set-up hook that fails.
Error setup_failed(std::string_view detail);

// Checks an event name: only alphanumerics, '-', '/', ':' and '_', at least one of them. A
// bad name fails with the text that emitting and the event module both answer.
Status check_event_name(std::string_view name);

class Builder {
 public:
  Builder& plugin(Plugin plugin);
  Builder& register_uri_scheme_protocol(std::string scheme, SchemeHandler handler);
  Builder& setup(SetupHook hook);
  // The work to do before the process ends in order, once the event loop has ended (end of
  // input, the last window closed, exit(), a stop signal) and the calls running then are done.
  // It runs once, on the main thread; not when start-up stops, not when standard output is
  // gone and not for a restart.
  Builder& before_exit(ExitHook hook);
  Builder& invoke_handler(InvokeHandler handler);
  Builder& quick_commands(QuickCommandFilter filter);
  Builder& backend(std::unique_ptr<Backend> backend);
  Builder& path_environment(PathEnvironment env);

  // Builds the application: takes the context, initialises the plugins in their order and
  // stops at the first that fails.
  Result<AppHandle> build(AppContext context);

 private:
  std::vector<Plugin> plugins_;
  std::vector<std::pair<std::string, SchemeHandler>> schemes_;
  SetupHook setup_;
  ExitHook before_exit_;
  InvokeHandler invoke_;
  QuickCommandFilter quick_;
  std::unique_ptr<Backend> backend_;
  std::optional<PathEnvironment> path_env_;
};

// The arguments the process was started with (kept by the standard start-up for restart).
void set_process_arguments(std::vector<std::string> args);
const std::vector<std::string>& process_arguments();

}  // namespace kelmo::shell
