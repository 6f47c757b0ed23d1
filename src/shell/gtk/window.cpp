#include "shell/gtk/window.h"

#include "log/log.h"
#include "shell/asset_resolver.h"

namespace kelmo::shell::gtk {

namespace {

constexpr std::string_view kLogTarget = "kelmo_desktop_lib::shell";

void set_icon(GtkWindow* window, const WindowIcon& icon) {
  if (icon.width == 0 || icon.height == 0 ||
      icon.rgba.size() != static_cast<std::size_t>(icon.width) * icon.height * 4) {
    return;
  }
  GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
  GdkPixbuf* pixbuf =
      gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                static_cast<int>(icon.height), static_cast<int>(icon.width * 4));
  gtk_window_set_icon(window, pixbuf);
  g_object_unref(pixbuf);
  g_bytes_unref(bytes);
}

void set_size_limits(GtkWindow* window, const WindowConfig& config) {
  GdkGeometry geometry{};
  int hints = 0;
  if (config.min_width || config.min_height) {
    geometry.min_width = config.min_width.value_or(0);
    geometry.min_height = config.min_height.value_or(0);
    hints |= GDK_HINT_MIN_SIZE;
  }
  if (config.max_width || config.max_height) {
    geometry.max_width = config.max_width.value_or(G_MAXSHORT);
    geometry.max_height = config.max_height.value_or(G_MAXSHORT);
    hints |= GDK_HINT_MAX_SIZE;
  }
  if (hints != 0) {
    gtk_window_set_geometry_hints(window, nullptr, &geometry, static_cast<GdkWindowHints>(hints));
  }
}

// Only "scheme://host" of a refused address goes to the log: its path or query may carry
// something private.
std::string loggable(const char* uri) { return uri_origin(uri != nullptr ? uri : ""); }

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      // The program opens no second webview; links that ask for one go to the opener.
      webkit_policy_decision_ignore(decision);
      return TRUE;
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      if (uri == nullptr || is_app_origin_uri(uri)) return FALSE;
      if (webkit_navigation_action_get_navigation_type(action) ==
              WEBKIT_NAVIGATION_TYPE_LINK_CLICKED &&
          is_external_link(uri)) {
        LOG_DEBUG("shell: a link to {} is left to the opener", loggable(uri));
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
      // A navigation decision does not tell which frame it is for, and frames inside the page
      // may show other origins: the top frame is held at its response below.
      return FALSE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
      auto* response_decision = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      if (!webkit_response_policy_decision_is_main_frame_main_resource(response_decision)) {
        return FALSE;
      }
      const char* uri = webkit_uri_request_get_uri(
          webkit_response_policy_decision_get_request(response_decision));
      if (uri == nullptr || is_app_origin_uri(uri)) return FALSE;
      LOG_WARN("shell: refused to navigate the window away to {}", loggable(uri));
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    default:
      return FALSE;
  }
}

gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, const char* uri, GError*, gpointer) {
  // A refused or failed load of another origin leaves the page as it was, with no error page.
  return uri != nullptr && !is_app_origin_uri(uri);
}

// What a response decision cannot stop (a page that commits without a response, such as
// about:blank) is replaced by the front end's entry page.
void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  if (event != WEBKIT_LOAD_COMMITTED) return;
  const char* uri = webkit_web_view_get_uri(view);
  if (uri == nullptr || is_app_origin_uri(uri)) return;
  LOG_WARN("shell: the window left the application's origin for {}; loading the front end again",
           loggable(uri));
  webkit_web_view_load_uri(view, static_cast<const std::string*>(data)->c_str());
}

// Counts an end of the web process at `now`: whether it is the one that reaches the limit.
bool web_process_ends_too_often(std::deque<std::chrono::steady_clock::time_point>& ends,
                                std::chrono::steady_clock::time_point now) {
  while (!ends.empty() && now - ends.front() >= kWebProcessEndsWindow) ends.pop_front();
  ends.push_back(now);
  return ends.size() >= kWebProcessEndsAllowed;
}

// A dead web process leaves the last frame on screen and nothing behind it: the page is loaded
// again, which starts a new web process, and the program ends when that keeps failing, so
// that whoever started it sees it end.
gboolean on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                   gpointer data) {
  auto* w = static_cast<Window*>(data);
  LOG_ERROR("shell: the webview's web process ended ({})",
            reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "terminated");
  if (web_process_ends_too_often(w->web_process_ends, std::chrono::steady_clock::now())) {
    LOG_ERROR("shell: the webview's web process ended {} times within {} s; ending the program",
              kWebProcessEndsAllowed, kWebProcessEndsWindow.count());
    if (w->end_program) w->end_program();
    return TRUE;
  }
  LOG_INFO("shell: loading the window's page again in a new web process");
  // The page where the front end was (its route included); the entry page when there is none.
  const char* uri = webkit_web_view_get_uri(view);
  if (uri != nullptr && is_app_origin_uri(uri)) {
    webkit_web_view_reload(view);
  } else {
    webkit_web_view_load_uri(view, w->start_url.c_str());
  }
  return TRUE;
}

gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer data) {
  auto* press = static_cast<ButtonPress*>(data);
  if (event->type == GDK_BUTTON_PRESS) {
    *press = ButtonPress{true, event->button, static_cast<int>(event->x_root),
                         static_cast<int>(event->y_root), event->time};
  }
  return FALSE;  // the page gets the press as usual
}

gboolean on_button_release(GtkWidget*, GdkEventButton*, gpointer data) {
  static_cast<ButtonPress*>(data)->held = false;
  return FALSE;
}

WebKitSettings* make_settings() {
  WebKitSettings* settings = webkit_settings_new();
#ifndef NDEBUG
  webkit_settings_set_enable_developer_extras(settings, TRUE);
#else
  webkit_settings_set_enable_developer_extras(settings, FALSE);
#endif
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  return settings;
}

}  // namespace

bool is_external_link(std::string_view uri) {
  for (std::string_view scheme : {"http:", "https:", "mailto:", "tel:"}) {
    if (uri.size() >= scheme.size() &&
        g_ascii_strncasecmp(uri.data(), scheme.data(), scheme.size()) == 0) {
      return true;
    }
  }
  return false;
}

Status open_window(Window* w, const WindowConfig& config, const AppContext& context,
                   WebKitWebContext* web_context) {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  WebKitSettings* settings = make_settings();
  w->view =
      WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context,
                                   "user-content-manager", content, "settings", settings, nullptr));
  g_object_unref(settings);
  g_object_unref(content);
  if (w->view == nullptr) return fail("failed to create the webview of window {}", config.label);
  w->config = config;
  w->endpoint.label = config.label;
  w->endpoint.view = w->view;
  attach_bridge(webkit_web_view_get_user_content_manager(w->view), &w->endpoint);
  g_signal_connect(w->view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  w->start_url = app_url(config.url);
  g_signal_connect(w->view, "load-changed", G_CALLBACK(on_load_changed), &w->start_url);
  g_signal_connect(w->view, "load-failed", G_CALLBACK(on_load_failed), nullptr);
  g_signal_connect(w->view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), w);
  g_signal_connect(w->view, "button-press-event", G_CALLBACK(on_button_press), &w->press);
  g_signal_connect(w->view, "button-release-event", G_CALLBACK(on_button_release), &w->press);

  w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(w->window);
  gtk_window_set_title(window, config.title.c_str());
  gtk_window_set_default_size(window, config.width, config.height);
  set_size_limits(window, config);
  gtk_window_set_resizable(window, config.resizable);
  gtk_window_set_decorated(window, config.decorations);
  gtk_window_set_deletable(window, config.closable);
  set_icon(window, context.default_window_icon);
  gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));
  if (config.maximized) gtk_window_maximize(window);
  if (config.fullscreen) gtk_window_fullscreen(window);

  webkit_web_view_load_uri(w->view, w->start_url.c_str());
  if (config.visible) {
    gtk_widget_show_all(w->window);
    if (config.focus) gtk_window_present(window);
  }
  return {};
}

}  // namespace kelmo::shell::gtk
