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

// The bounds of an orderly end and of a restart; the defaults are the program's. Tests shorten
// them to reach the bounds in milliseconds.
struct EndOptions {
  // How long an end (or a restart) waits for the calls running when it was asked for.
  std::chrono::milliseconds calls_wait{10'000};
  // How long the exit hook may take after that (the fold of the database's log).
  std::chrono::milliseconds fold_budget{5'000};
  // When that wait ends with calls still running, their changes are stopped; one that had
  // already committed a change gets this long to give its own answer before it is refused.
  std::chrono::milliseconds committed_answer_wait{1'000};
};
// The answer of a call read before a restart that had not started, or was still running when the
// restart's wait ended.
inline constexpr std::string_view RESTARTING_TEXT = "the program is restarting";
// The answer of a call read before an end was asked for that had not started yet.
inline constexpr std::string_view ENDING_TEXT = "the program is ending";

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

// What a window system (or the headless bridge) provides to the core. The core keeps the one
// discipline of the end and the restart (see AppHandle::exit and AppHandle::restart); a backend
// only says how its input stops, how its output closes and how the process is replaced.
class Backend {
 public:
  virtual ~Backend() = default;
  // Runs the event loop on the calling (main) thread. Once the loop is ready it creates the
  // configured windows and then calls `ready`. Returns once it takes no more input: an end was
  // asked for (AppHandle::exit, which calls exit() below; a stop signal or the last window
  // closed go through AppHandle::exit too), or the input ended and every call read has been
  // answered; it answers the status to end with when no end was asked for (0). When a window
  // cannot be created (setup_failed(its error)) or `ready` fails (its error unchanged) it ends
  // the loop at once and answers that error, the text start-up stops with.
  virtual Result<int> run(AppHandle app, std::function<Status()> ready) = 0;
  // Delivers an event to every webview.
  virtual Status deliver_event(std::string_view name, const nlohmann::ordered_json& payload) = 0;
  // An end was asked for (once, from any thread): stop taking input, so that run() returns.
  // Returns at once.
  virtual void exit(int code) = 0;
  // Gives the backend's own work in flight (scheme requests) until `deadline` to be answered,
  // then writes nothing from now on, without waiting for a write under way (a reader that
  // stopped reading must not hold the end). Called once the calls of an end are done or given
  // up on, before the exit hook, so that no answer acknowledges an edit the hook's fold leaves
  // out.
  virtual void close_output(std::chrono::steady_clock::time_point deadline);
  // For a restart: hands nothing more out until resume_input(), keeping what was read and not
  // handed out for the new run (see replace_process), and returns once that holds and the
  // backend's own work in flight is answered, or `deadline` passes. A backend whose messages
  // go through dispatch() alone needs neither.
  virtual void stop_input(std::chrono::steady_clock::time_point deadline);
  virtual void resume_input();
  // Runs `replace`, which replaces the process and returns only when that failed, once no line
  // or message is half written and none can start, and answers what it answers. `replace` gets
  // the descriptor of what the backend read and did not hand out (-1 when nothing), for the new
  // run; a line `replace` writes itself goes out.
  virtual Status replace_process(const std::function<Status(int handover)>& replace);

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
// Stops (`stop` true) or lets again (false) every change the calls still running could commit:
// once it returns with `stop`, nothing more is committed, and each call that committed
// something before has its CommitCredit (support/commit_credit.h) set. An end's or a restart's
// wait that reaches its bound calls it before it refuses those calls, so that a refusal is true.
using ChangeStopper = std::function<void(AppHandle, bool stop)>;
// Runs once when the program ends in order (see Builder::before_exit), to be done by `deadline`.
using ExitHook = std::function<void(AppHandle, std::chrono::steady_clock::time_point deadline)>;

struct AppCore;
struct CallEntry;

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

  // Hands a call to the bridge pool; the answer goes out through the call's responder. The call
  // counts as read and not done until its responder has answered (a deferred answer included)
  // and its handler has returned, or every holder of its responder let go of it.
  // A call that arrives, or has not started, once an end or a restart is asked for is refused
  // with ENDING_TEXT or RESTARTING_TEXT instead of started.
  void dispatch(Call call) const;
  // Runs a call of a quick command (see QuickCommandFilter) to completion on the calling
  // thread, and hands any other call to the bridge pool.
  void deliver(Call call) const;
  // Whether a call of that name asks for a restart: a backend that reads its calls from one
  // stream hands out nothing after it, so that the new run answers every later call.
  bool restarts_process(std::string_view name) const;
  // Runs a call to completion on the calling thread (the bridge pool's body).
  void handle_call(Call& call) const;
  // Blocks until every call handed to the bridge pool has been answered and every task those
  // calls started has ended.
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

  // Asks for an orderly end with `code`, from any thread, and returns at once. The first end
  // asked for wins (its code stays), over a restart too. From then on no call starts: those not
  // started are refused with ENDING_TEXT (written before the output closes), and a stop signal
  // ends the process at once. The backend stops taking input (Backend::exit); run() then gives
  // the calls running at most EndOptions::calls_wait, closes the output and runs the exit hook.
  void exit(int code) const;
  // Whether an end has been asked for (or the program is ending after the end of its input).
  bool ending() const;
  // Replaces the process with a new run of the program's executable, with the arguments it
  // was started with, and answers `own` (the restart's own call) with null just before. First
  // every call already read is answered: the backend hands nothing more out and keeps what it
  // read for the new run, calls not yet started are refused with RESTARTING_TEXT, and those
  // running are waited for, at most EndOptions::calls_wait, then refused with RESTARTING_TEXT.
  // An end asked for before or meanwhile wins: `own` is refused with ENDING_TEXT and the end
  // runs. When the new run cannot be started, `own` is refused with the error and the program
  // takes calls again.
  void restart(const Responder& own) const;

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
  int finish_end(int code) const;
  // At a wait's bound: stops the changes of `running` and answers each once, `text` unless it
  // committed a change first and answers itself in time.
  void give_up_on(const std::vector<std::shared_ptr<CallEntry>>& running,
                  std::string_view text) const;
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
  // input, the last window closed, exit(), a stop signal) and the calls running then are done
  // or given up on. It runs once, on the main thread, with EndOptions::fold_budget to do it in;
  // not when start-up stops, not when standard output is gone and not for a restart.
  Builder& before_exit(ExitHook hook);
  Builder& end_options(EndOptions options);
  Builder& change_stopper(ChangeStopper stopper);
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
  EndOptions end_options_;
  ChangeStopper change_stopper_;
  InvokeHandler invoke_;
  QuickCommandFilter quick_;
  std::unique_ptr<Backend> backend_;
  std::optional<PathEnvironment> path_env_;
};

// The arguments the process was started with (kept by the standard start-up for restart).
void set_process_arguments(std::vector<std::string> args);
const std::vector<std::string>& process_arguments();

}  // namespace kelmo::shell
