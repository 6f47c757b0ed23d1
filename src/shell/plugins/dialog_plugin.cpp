/*
 * Turns the page's dialog calls into DialogRequest values and passes them to the application to
 * show. Each command pairs a reader, which checks the arguments and fills the request, with the
 * common wrapper `show`, which rejects the call if reading failed and otherwise hands request and
 * call on together. The script added to the pages routes alert() through the same message command.
 */
#include "shell/plugins/plugin_support.h"
#include "shell/plugins/plugins.h"

namespace kelmo::shell::plugins {

namespace {

// alert() shows a native message. confirm() answers false at once: no command here asks the
// user, and a page that wants a confirmation must hear "no" rather than go ahead unasked.
constexpr std::string_view kDialogScript = R"JS((function () {
  'use strict';
  if (window.top !== window || !window.__KELMO__) return;
  var invoke = window.__KELMO__.invoke;
  window.alert = function (message) {
    var text = arguments.length ? String(message) : '';
    invoke('plugin:dialog|message', { message: text }).catch(function (error) {
      console.warn(error);
    });
  };
  window.confirm = function () {
    return false;
  };
})();
)JS";

// Leaves `out` at its default when the key is absent or null, so callers need no presence test. A
// value of the wrong type becomes an argument error that names the key, such as a number given for
// "title".
template <class T>
Status read_option(const Call& call, const nlohmann::json& options, const char* key, T& out) {
  auto it = options.find(key);
  if (it == options.end() || it->is_null()) return {};
  try {
    out = it->get<T>();
    return {};
  } catch (const nlohmann::json::exception&) {
    return std::unexpected(
        invalid_arg(call, "options", fmt::format("invalid type for {}: {}", key, it->type_name())));
  }
}

Result<DialogRequest> file_request(const Call& call, DialogRequest::Kind kind) {
  DialogRequest request;
  request.kind = kind;
  auto options = optional_arg<nlohmann::json>(call, "options");
  if (!options) return std::unexpected(options.error());
  // Without options the request goes out with its defaults and the kind alone.
  if (!*options) return request;
  const auto& o = **options;
  if (!o.is_object()) return std::unexpected(invalid_arg(call, "options", "expected an object"));
  // Each later read runs only while the earlier ones succeeded, so the first error is the one
  // reported.
  Status read = read_option(call, o, "title", request.title);
  if (read) read = read_option(call, o, "defaultPath", request.default_path);
  // A save request ignores "directory" and "multiple", even when their types are wrong.
  if (read && kind == DialogRequest::Kind::kOpen) {
    read = read_option(call, o, "directory", request.directory);
    if (read) read = read_option(call, o, "multiple", request.multiple);
  }
  std::vector<nlohmann::json> filters;
  if (read) read = read_option(call, o, "filters", filters);
  if (!read) return std::unexpected(read.error());
  for (const auto& filter : filters) {
    if (!filter.is_object()) return std::unexpected(invalid_arg(call, "options", "invalid filter"));
    DialogFilter parsed;
    Status ok = read_option(call, filter, "name", parsed.name);
    if (ok) ok = read_option(call, filter, "extensions", parsed.extensions);
    // Replaces the detailed error from read_option with the same text that a non-object filter
    // gets.
    if (!ok) return std::unexpected(invalid_arg(call, "options", "invalid filter"));
    request.filters.push_back(std::move(parsed));
  }
  return request;
}

Result<DialogRequest> message_request(const Call& call) {
  DialogRequest request;
  auto message = required_arg<std::string>(call, "message");
  if (!message) return std::unexpected(message.error());
  request.message = std::move(*message);
  auto title = optional_arg<std::string>(call, "title");
  auto kind = optional_arg<std::string>(call, "kind");
  auto ok_label = optional_arg<std::string>(call, "okLabel");
  // All three results are checked before any is unwrapped below; if several are wrong, the title's
  // error wins, then the kind's.
  for (const auto* read : {&title, &kind, &ok_label}) {
    if (!*read) return std::unexpected(read->error());
  }
  request.title = title->value_or("");
  request.level = kind->value_or("info");
  request.ok_label = ok_label->value_or("");
  // A missing kind has become "info" by now, but an empty string given by the page is still
  // rejected, as is "question".
  if (request.level != "info" && request.level != "warning" && request.level != "error") {
    return std::unexpected(
        invalid_arg(call, "kind", fmt::format("unknown kind {}", request.level)));
  }
  return request;
}

PluginCommand show(std::function<Result<DialogRequest>(const Call&)> read) {
  return [read = std::move(read)](AppHandle app, Call call) {
    // The reader borrows the call, which must stay whole until here: the error path answers
    // through its responder, and the success path moves it away.
    auto request = read(call);
    if (!request) return call.responder.reject(request.error().message);
    app.show_dialog(std::move(*request), std::move(call));
  };
}

}  // namespace

Plugin dialog_plugin() {
  Plugin plugin;
  plugin.name = "dialog";
  plugin.commands["message"] = show(message_request);
  plugin.commands["open"] =
      show([](const Call& call) { return file_request(call, DialogRequest::Kind::kOpen); });
  plugin.commands["save"] =
      show([](const Call& call) { return file_request(call, DialogRequest::Kind::kSave); });
  // Without this script the page would keep the web engine's own alert() and confirm().
  plugin.page_scripts.emplace_back(kDialogScript);
  return plugin;
}

}  // namespace kelmo::shell::plugins
