// The binding between a command name and its operation: how each parameter is filled from
// the call, and how the operation's result answers the call. It is written once here for
// every command; the table (command_table.cpp) only lists names, where each runs, operations
// and parameters:
//
//   command("cache_page", pages::cache_page, state<db::DbPool>("db"),
//           state<pages::ActivePageState>("active"), arg<records::PageRecord>("page")),
//   task("check_server_reachable", connectivity::check_server_reachable,
//        arg<std::string>("server_url")),
//
// Where a command runs is its row's choice, never inferred from its parameters:
//   command(...)  the bridge pool, off the window's main thread; the default for anything
//                 that touches the database, files or a lock another thread may hold;
//   quick(...)    on the thread that delivers the call (the window's main thread), before the
//                 delivery returns: only for a command that does no I/O and never waits, or the
//                 window freezes while it runs (a table test refuses one with a state or the
//                 application handle among its parameters);
//   task(...)     a thread of its own per call: for a command that waits on the network, so any
//                 number wait at once and none holds a pool thread meanwhile.
//
// Parameters are filled in declared order and the first failure answers the call; the
// operation then does not run:
//   state<T>(key)  the managed state T, passed as T&; when T is not managed: "state not
//                  managed for field `{key}` on command `{name}`. You must call `.manage()`
//                  before using this command"
//   app_handle     the application handle, passed as const shell::AppHandle&; never fails
//   arg<T>(key)    the argument under `key`, read by the kind rules of json/value_kinds.h
//                  and passed as T&&; failures read "invalid args `{key}` for command
//                  `{name}`: {detail}" where detail is "command {name} expected a value for
//                  key {key} but the IPC call used a bytes payload", "command {name} missing
//                  required key {key}" (the key is absent or the arguments are no object;
//                  std::optional<...> arguments give nullopt instead) or the reader's message;
//                  a LazyList (json/lazy_list.h) is read element by element by its operation,
//                  which refuses a bad element in these same words.
// The operation returns its value, Result<value>, Status or Deferred<value> (support/deferred.h:
// a task whose answer arrives later, without holding a runtime thread meanwhile). A value answers
// the call as JSON (records in field order, lists as arrays, Status as null); an error answers its
// text.
//
// Each argument is read from its own text in the call's arguments (shell/call_arguments.h);
// the call is left as it was. No two parameters of a command read the same key.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "records/codec.h"
#include "shell/app.h"
#include "shell/call_arguments.h"
#include "support/deferred.h"
#include "support/result.h"

namespace kelmo::router {

// What a parameter is filled from.
struct CallContext {
  std::string_view command;
  const shell::AppHandle& app;
  const shell::Call& call;
};

Error state_not_managed(std::string_view key, std::string_view command);

// Logs at warn level a call refused because the database stayed locked: the edit it carried
// is lost unless the front end tries again, so the log names the command.
void note_refusal(std::string_view command, const Error& error);

template <class T>
struct StateParam {
  using Value = std::shared_ptr<T>;
  std::string_view key;

  Result<Value> fill(const CallContext& context) const {
    auto found = context.app.template try_state<T>();
    if (!found) return std::unexpected(state_not_managed(key, context.command));
    return found;
  }
  static T& pass(Value& value) { return *value; }
};

struct AppParam {
  using Value = shell::AppHandle;

  Result<Value> fill(const CallContext& context) const { return context.app; }
  static const shell::AppHandle& pass(Value& value) { return value; }
};

template <class T>
struct ArgParam {
  using Value = T;
  std::string_view key;

  Result<Value> fill(const CallContext& context) const {
    auto value = shell::read_argument<T>(context.call, context.command, key);
    if constexpr (requires { value->word_refusals(nullptr); }) {
      // A list read as the operation goes refuses its elements later, in the same words.
      if (value) {
        value->word_refusals([key = std::string(key),
                              command = std::string(context.command)](std::string_view detail) {
          return shell::invalid_args(key, command, detail);
        });
      }
    }
    return value;
  }
  static T&& pass(Value& value) { return std::move(value); }
};

// Whether a parameter's value may point into the call's arguments, which must then be kept
// until the operation returns.
template <class Param>
inline constexpr bool borrows_from_call_v = false;
template <class T>
inline constexpr bool borrows_from_call_v<ArgParam<T>> = borrows_text_v<T>;

template <class T>
constexpr StateParam<T> state(std::string_view key) {
  return {key};
}

template <class T>
constexpr ArgParam<T> arg(std::string_view key) {
  return {key};
}

inline constexpr AppParam app_handle{};

// ---- answering ----------------------------------------------------------------------------

template <class T>
inline constexpr bool is_result_v = false;
template <class T>
inline constexpr bool is_result_v<std::expected<T, Error>> = true;

// A value as the answer writes it: through its own to_json() when it has one (the update
// status), else by the kind rules of the records. The result is the operation's own, so its
// text and JSON values are moved into the answer rather than copied.
template <class T>
nlohmann::ordered_json answer_value(T&& value) {
  if constexpr (requires { value.to_json(); }) {
    return value.to_json();
  } else {
    return write_value(std::forward<T>(value));
  }
}

template <class R>
void answer(const shell::Responder& responder, R&& result) {
  using T = std::decay_t<R>;
  if constexpr (is_deferred_v<T>) {
    // The operation waits on the runtime; its answer goes out whenever it arrives.
    std::forward<R>(result).start([responder](auto later) { answer(responder, std::move(later)); });
  } else if constexpr (is_result_v<T>) {
    if (!result) {
      responder.reject(result.error().message);
    } else if constexpr (std::is_void_v<typename T::value_type>) {
      responder.resolve(nullptr);
    } else {
      responder.resolve(answer_value(*std::forward<R>(result)));
    }
  } else {
    responder.resolve(answer_value(std::forward<R>(result)));
  }
}

// ---- commands -----------------------------------------------------------------------------

using Runner = std::function<void(const shell::AppHandle&, shell::Call&)>;

// One argument a command reads from its call: the key, and a value of its kind that the
// command accepts (the kind's default: "" for text, 0, false, null for optionals and JSON
// values, [] for lists, a record with every field at its default). Harnesses that exercise
// every command build their calls from these instead of a hand-kept copy of the table. The
// value is written when asked for: the program's own calls never ask, and the table is built
// on the first call.
struct ArgumentInfo {
  std::string_view key;
  nlohmann::ordered_json (*example)();
};

// Where a command's calls run; see the top of this file.
enum class Runs { Pool, Quick, Task };

struct Command {
  std::string_view name;
  Runner run;
  std::vector<ArgumentInfo> arguments;
  Runs runs = Runs::Pool;
  // Whether a managed state or the application handle is among its parameters: the way to
  // a database, a file or the network, which a quick command must not have.
  bool takes_context = false;
};

template <class Param>
inline constexpr bool is_arg_param_v = false;
template <class T>
inline constexpr bool is_arg_param_v<ArgParam<T>> = true;
template <class... Params>
inline constexpr bool takes_context_v = !(is_arg_param_v<Params> && ...);

template <class Param>
void describe_argument(const Param&, std::vector<ArgumentInfo>&) {}  // states, the app handle

template <class T>
void describe_argument(const ArgParam<T>& param, std::vector<ArgumentInfo>& out) {
  out.push_back({param.key, [] { return write_value(T{}); }});
}

template <class... Params>
std::vector<ArgumentInfo> describe_arguments(const Params&... params) {
  std::vector<ArgumentInfo> out;
  (describe_argument(params, out), ...);
  return out;
}

template <class Fn, class... Params>
class Binding {
 public:
  Binding(std::string_view name, Fn fn, Params... params)
      : name_(name), fn_(std::move(fn)), params_(std::move(params)...) {}

  // Fills the parameters, runs the operation and answers the call.
  void operator()(const shell::AppHandle& app, shell::Call& call) const {
    const CallContext context{name_, app, call};
    std::tuple<std::optional<typename Params::Value>...> values;
    Status filled = fill_all(context, values, std::index_sequence_for<Params...>{});
    if (!filled) {
      call.responder.reject(filled.error().message);
      return;
    }
    // Every argument is read: the request's text goes now rather than when the call is
    // answered, so that a large call does not hold it and its values at once while it runs.
    // A command that reads an argument where it stands holds the text instead of a copy.
    if constexpr (!(borrows_from_call_v<Params> || ...)) call.payload = shell::no_arguments();
    auto result = invoke_with(values, std::index_sequence_for<Params...>{});
    if constexpr (is_result_v<decltype(result)>) {
      if (!result) note_refusal(name_, result.error());
    }
    answer(call.responder, std::move(result));
  }

 private:
  template <class Values, std::size_t... I>
  Status fill_all(const CallContext& context, Values& values, std::index_sequence<I...>) const {
    Status status;
    // Stops at the first parameter that cannot be filled.
    (void)((status = fill_one<I>(context, values)) && ...);
    return status;
  }

  template <class Values, std::size_t... I>
  auto invoke_with(Values& values, std::index_sequence<I...>) const {
    return std::invoke(
        fn_, std::tuple_element_t<I, std::tuple<Params...>>::pass(*std::get<I>(values))...);
  }

  template <std::size_t I, class Values>
  Status fill_one(const CallContext& context, Values& values) const {
    auto value = std::get<I>(params_).fill(context);
    if (!value) return std::unexpected(std::move(value.error()));
    std::get<I>(values).emplace(std::move(*value));
    return {};
  }

  std::string_view name_;
  Fn fn_;
  std::tuple<Params...> params_;
};

namespace detail {

// The call filled, run and answered on the calling thread.
template <class Fn, class... Params>
Command within_the_call(std::string_view name, Runs runs, Fn fn, Params... params) {
  auto arguments = describe_arguments(params...);
  Binding<Fn, Params...> binding(name, std::move(fn), std::move(params)...);
  return Command{name,
                 [binding = std::move(binding)](const shell::AppHandle& app, shell::Call& call) {
                   binding(app, call);
                 },
                 std::move(arguments), runs, takes_context_v<Params...>};
}

}  // namespace detail

// A command that runs on the bridge pool.
template <class Fn, class... Params>
Command command(std::string_view name, Fn fn, Params... params) {
  return detail::within_the_call(name, Runs::Pool, std::move(fn), std::move(params)...);
}

// A command that runs where its call is delivered, on the window's main thread.
template <class Fn, class... Params>
Command quick(std::string_view name, Fn fn, Params... params) {
  return detail::within_the_call(name, Runs::Quick, std::move(fn), std::move(params)...);
}

// A command that runs as a task: the router hands the whole call to the task and returns;
// decoding failures are answered from the task. Every task of ours waits on the network, so
// each runs on a thread of its own (AppHandle::spawn_waiting) and none waits behind another.
// A task that throws answers its call with the error, as a command within the call does.
template <class Fn, class... Params>
Command task(std::string_view name, Fn fn, Params... params) {
  auto arguments = describe_arguments(params...);
  auto binding =
      std::make_shared<const Binding<Fn, Params...>>(name, std::move(fn), std::move(params)...);
  return Command{name,
                 [binding, name](const shell::AppHandle& app, shell::Call& call) {
                   const auto responder = call.responder;
                   auto started = app.spawn_waiting(
                       [binding, app, name, responder, call = std::move(call)]() mutable {
                         shell::answer_failures(name, responder, [&] { (*binding)(app, call); });
                       });
                   if (!started) responder.reject(started.error().message);
                 },
                 std::move(arguments), Runs::Task, takes_context_v<Params...>};
}

}  // namespace kelmo::router
