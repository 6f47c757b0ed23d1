#include "shell/gtk/webview_bridge.h"

#include <atomic>
#include <memory>
#include <string>

#include "log/log.h"
#include "shell/asset_resolver.h"
#include "shell/bridge_protocol.h"
#include "shell/gtk/bridge_script.h"
#include "shell/gtk/main_thread.h"

namespace kelmo::shell::gtk {

namespace {

constexpr std::string_view kLogTarget = "kelmo_desktop_lib::shell";

// One message's way back to the page. The reply is built with the JavaScript context of the
// incoming message: a context created in this process would break the view.
class PendingReply {
 public:
  PendingReply(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)),
        context_(JSC_CONTEXT(g_object_ref(context))) {}
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;

  // Main thread only.
  void send(const std::string& answer_json) {
    if (sent_) return;
    sent_ = true;
    JSCValue* value = jsc_value_new_from_json(context_, answer_json.c_str());
    if (value != nullptr) {
      webkit_script_message_reply_return_value(reply_, value);
      g_object_unref(value);
    } else {
      webkit_script_message_reply_return_error_message(reply_, "unreadable answer");
    }
  }

  // Main thread only (see main_thread_owned).
  ~PendingReply() {
    // A call that ended without answering must still settle the page's promise.
    send(answer_text("null", Answer{false, "the command ended without an answer"}));
    webkit_script_message_reply_unref(reply_);
    g_object_unref(context_);
  }

 private:
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
  bool sent_ = false;
};

void reply_now(WebKitScriptMessageReply* reply, JSCValue* message, const std::string& text) {
  PendingReply pending(reply, jsc_value_get_context(message));
  pending.send(text);
}

// Holds a call's reply until the call is answered. The answer takes the reply out and sends it
// in the same main-loop turn that frees it, so a call costs the main loop one wake-up whichever
// thread lets go of the call last. A call dropped unanswered settles its reply on the main thread.
class ReplySlot {
 public:
  explicit ReplySlot(PendingReply* reply) : reply_(reply) {}
  ReplySlot(const ReplySlot&) = delete;
  ReplySlot& operator=(const ReplySlot&) = delete;
  ~ReplySlot() {
    if (PendingReply* left = take()) run_on_main([left] { delete left; });
  }

  PendingReply* take() { return reply_.exchange(nullptr); }

 private:
  std::atomic<PendingReply*> reply_;
};

Responder reply_responder(WebKitScriptMessageReply* reply, JSCValue* message, std::string id) {
  auto slot = std::make_shared<ReplySlot>(new PendingReply(reply, jsc_value_get_context(message)));
  return Responder([slot, id = std::move(id)](Answer answer) {
    PendingReply* pending = slot->take();
    if (pending == nullptr) return;
    run_on_main([pending, text = answer_text(id, answer)] {
      pending->send(text);
      delete pending;
    });
  });
}

// The request's text as the page sent it; empty for a message that is not a string.
std::string message_text(JSCValue* message) {
  if (!jsc_value_is_string(message)) return {};
  char* raw = jsc_value_to_string(message);
  std::string text(raw);
  g_free(raw);
  return text;
}

gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                    gpointer data) {
  auto* endpoint = static_cast<BridgeEndpoint*>(data);
  // The call keeps the message's text and reads its arguments there, not from a copy of them.
  const auto text = std::make_shared<const std::string>(message_text(message));
  ParsedRequest parsed = parse_request(*text, text);
  if (!parsed.key || *parsed.key != endpoint->key) {
    // Only the injected bridge script knows the key: this came from some other frame.
    LOG_WARN("ipc: refused a message that did not come from the application's bridge");
    reply_now(reply, message,
              answer_text("null", Answer{false, "the command bridge refused the message"}));
    return TRUE;
  }
  if (!parsed.error.empty()) {
    reply_now(reply, message, malformed_answer_text(parsed));
    return TRUE;
  }
  const char* page = webkit_web_view_get_uri(endpoint->view);
  const std::string_view page_uri = page != nullptr ? page : "";
  parsed.call.webview_label = endpoint->label;
  parsed.call.from_app_origin = is_app_origin_uri(page_uri);
  parsed.call.origin = uri_origin(page_uri);
  parsed.call.responder = reply_responder(reply, message, std::move(parsed.id));
  endpoint->app.deliver(std::move(parsed.call));
  return TRUE;
}

WebKitUserScript* top_frame_script(const std::string& source) {
  // Only pages of our own origin get the bridge and the plugins' scripts.
  const std::string pattern = fmt::format("{}/*", kAppOrigin);
  const gchar* const allow_list[] = {pattern.c_str(), nullptr};
  return webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
}

}  // namespace

void attach_bridge(WebKitUserContentManager* manager, BridgeEndpoint* endpoint) {
  const std::string signal =
      fmt::format("script-message-with-reply-received::{}", kKelmoMessageHandler);
  g_signal_connect(manager, signal.c_str(), G_CALLBACK(on_message), endpoint);
  webkit_user_content_manager_register_script_message_handler_with_reply(
      manager, kKelmoMessageHandler, nullptr);

  std::vector<std::string> scripts{bridge_script(endpoint->key)};
  for (const auto& s : endpoint->app.page_scripts()) scripts.push_back(s);
  for (const auto& source : scripts) {
    WebKitUserScript* script = top_frame_script(source);
    webkit_user_content_manager_add_script(manager, script);
    webkit_user_script_unref(script);
  }
}

std::string uri_origin(std::string_view uri) {
  const auto scheme_end = uri.find("://");
  if (scheme_end == std::string_view::npos) return std::string(uri);
  const auto authority_end = uri.find_first_of("/?#", scheme_end + 3);
  return std::string(uri.substr(0, authority_end));
}

}  // namespace kelmo::shell::gtk
