// A call of the command bridge: what the webview (or the headless bridge) asked for, and the
// one way to answer it.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "support/exactly_once.h"

namespace kelmo::shell {

using json = nlohmann::json;
// Answers and event payloads keep the order in which their keys were written.
using ojson = nlohmann::ordered_json;

struct Answer {
  bool ok = false;
  ojson value;  // the value on success, the error (usually a string) on failure
};

// Answers a call exactly once; later answers are dropped. Copyable, usable from any thread.
class Responder {
 public:
  using Sink = std::function<void(Answer)>;
  Responder() = default;
  explicit Responder(Sink sink) : once_(std::move(sink)) {}

  void resolve(ojson value) const { answer(Answer{true, std::move(value)}); }
  void reject(ojson error) const { answer(Answer{false, std::move(error)}); }
  void answer(Answer answer) const { once_.deliver(std::move(answer)); }
  bool answered() const { return once_.delivered(); }

 private:
  ExactlyOnce<Answer> once_;
};

// The arguments of a call: the JSON text of a request's arguments as the bridge received and
// checked it, or a raw byte payload. Every call carries one of these, tests and benchmarks
// included: a call made by hand writes its arguments as a request line and lets the bridge read
// it (shell/bridge_protocol.h), so that no second way of reading arguments exists to drift.
struct RawBytes {
  std::string bytes;
};
// Arguments are read from their own text (shell/call_arguments.h), so that a large argument is
// never built as a tree only to be written out again. The text is valid JSON, within the
// nesting limit. It may lie inside the request line it came in, which a keeper then keeps alive:
// the arguments of a large line (a file's base64) are not copied out of it. The two named
// constructors are the only ways in, so that no arguments view bytes nothing keeps alive.
class JsonArgs {
 public:
  // Where each member of an object's text lies, in the order written: its key's bytes and its
  // value's offset and size in the text. The bridge fills this in from its checking pass; when
  // it is absent it is found on the first look-up. A call is handled by one thread at a time.
  struct Member {
    std::string key;
    std::size_t offset;
    std::size_t size;
  };
  using Members = std::optional<std::vector<Member>>;

  // Arguments that hold their own copy of `text`.
  static JsonArgs owning(std::string text, Members members = {}) {
    auto kept = std::make_shared<const std::string>(std::move(text));
    const std::string_view view = *kept;
    return JsonArgs(view, std::move(kept), std::move(members));
  }
  // Arguments that view `text`, which lies in bytes that `keeper` keeps alive. A null keeper
  // keeps nothing alive: a literal one does not compile, and any other has the text copied
  // rather than left to dangle.
  static JsonArgs viewing(std::string_view text, std::shared_ptr<const void> keeper,
                          Members members = {}) {
    if (!keeper) return owning(std::string(text), std::move(members));
    return JsonArgs(text, std::move(keeper), std::move(members));
  }
  static JsonArgs viewing(std::string_view, std::nullptr_t, Members = {}) = delete;

  std::string_view text() const { return text_; }

 private:
  friend JsonArgs no_arguments();
  friend std::optional<std::string_view> argument_text(const JsonArgs& arguments,
                                                       std::string_view key);

  JsonArgs(std::string_view text, std::shared_ptr<const void> keeper, Members members)
      : text_(text), keeper_(std::move(keeper)), members_(std::move(members)) {}

  std::string_view text_;
  std::shared_ptr<const void> keeper_;  // what `text_` lies in; none for a literal
  mutable Members members_;             // filled in by the first look-up when absent
};
using Payload = std::variant<RawBytes, JsonArgs>;

// Arguments that hold no member, as a request without "args" gives them. The literal lives for
// the whole run, so it needs no keeper (and a call that drops its arguments allocates nothing).
inline JsonArgs no_arguments() { return JsonArgs("{}", nullptr, std::vector<JsonArgs::Member>{}); }

struct Call {
  std::string name;
  Payload payload = no_arguments();
  // The webview that made the call, and whether it came from the top frame of a page on the
  // application's own origin (the backend decides; a string prefix is not proof).
  std::string webview_label = "main";
  bool from_app_origin = true;
  std::string origin;  // the page's origin, for messages
  Responder responder;
};

// Runs `body`, which answers the call through `responder`. Should it throw, the call is
// answered with the exception's text instead: a failing command never leaves the page's
// promise unsettled, nor takes its thread (and with it the process) down.
template <class Body>
void answer_failures(std::string_view name, const Responder& responder, Body&& body) noexcept {
  try {
    body();
  } catch (const std::exception& e) {
    responder.reject(std::string(e.what()));
  } catch (...) {
    responder.reject("command " + std::string(name) + " failed");
  }
}

}  // namespace kelmo::shell
