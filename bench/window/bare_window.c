/* The floor of the window benchmarks: the least a WebKitGTK program does to show the same page
 * from a custom scheme and answer the page's calls through one script message handler with a
 * reply. Pages are read from the folder given as the first argument and answered from memory.
 * The page's report (a call whose name starts with "bench_report:") goes to standard output,
 * as the program prints its "ipc:" records.
 *
 *   bare_window PAGE_FOLDER */
#include <gtk/gtk.h>
#include <stdio.h>
#include <string.h>
#include <webkit2/webkit2.h>

static const char* page_folder;

/* The page's bridge, as small as it can be: a call is a JSON text, the answer {"ok": ...}. */
static const char kBridge[] =
    "(function () {\n"
    "  var channel = window.webkit.messageHandlers.kelmo, next = 1;\n"
    "  window.__KELMO__ = { invoke: function (cmd, args) {\n"
    "    return channel.postMessage(JSON.stringify({ id: next++, cmd: cmd, args: args }))\n"
    "      .then(function (answer) {\n"
    "        if (answer && 'ok' in answer) return answer.ok;\n"
    "        throw answer ? answer.err : 'no answer';\n"
    "      });\n"
    "  } };\n"
    "})();\n";

static const char* content_type(const char* path) {
  const char* dot = strrchr(path, '.');
  if (dot == NULL) return "application/octet-stream";
  if (strcmp(dot, ".html") == 0) return "text/html";
  if (strcmp(dot, ".js") == 0) return "text/javascript";
  if (strcmp(dot, ".css") == 0) return "text/css";
  if (strcmp(dot, ".json") == 0) return "application/json";
  return "application/octet-stream";
}

static void serve(WebKitURISchemeRequest* request, gpointer unused) {
  (void)unused;
  const char* path = webkit_uri_scheme_request_get_path(request);
  if (path == NULL || strcmp(path, "/") == 0 || path[0] == '\0') path = "/index.html";
  char* file = g_build_filename(page_folder, path, NULL);
  gchar* data = NULL;
  gsize size = 0;
  if (strstr(path, "..") != NULL || !g_file_get_contents(file, &data, &size, NULL)) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    g_free(file);
    return;
  }
  GInputStream* stream = g_memory_input_stream_new_from_data(data, (gssize)size, g_free);
  webkit_uri_scheme_request_finish(request, stream, (gint64)size, content_type(path));
  g_object_unref(stream);
  g_free(file);
}

/* Reads the call's "cmd" and the "name" argument by hand, as little work as an answer needs. */
static char* string_field(const char* text, const char* key) {
  char pattern[32];
  snprintf(pattern, sizeof pattern, "\"%s\":\"", key);
  const char* start = strstr(text, pattern);
  if (start == NULL) return g_strdup("");
  start += strlen(pattern);
  const char* end = start;
  while (*end != '\0' && *end != '"') end += (*end == '\\' && end[1] != '\0') ? 2 : 1;
  return g_strndup(start, (gsize)(end - start));
}

static gboolean on_message(WebKitUserContentManager* manager, JSCValue* message,
                           WebKitScriptMessageReply* reply, gpointer unused) {
  (void)manager;
  (void)unused;
  char* text = jsc_value_to_string(message);
  char* cmd = string_field(text, "cmd");
  char* answer;
  if (strcmp(cmd, "greet") == 0) {
    char* name = string_field(text, "name");
    answer = g_strdup_printf("{\"ok\":\"Hello, %s! Welcome to Kelmo Desktop.\"}", name);
    g_free(name);
  } else {
    if (g_str_has_prefix(cmd, "bench_report:")) {
      char* report = g_strcompress(cmd);
      printf("%s\n", report);
      fflush(stdout);
      g_free(report);
    }
    answer = g_strdup("{\"err\":\"unknown command\"}");
  }
  JSCValue* value = jsc_value_new_from_json(jsc_value_get_context(message), answer);
  webkit_script_message_reply_return_value(reply, value);
  g_object_unref(value);
  g_free(answer);
  g_free(cmd);
  g_free(text);
  return TRUE;
}

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: bare_window PAGE_FOLDER\n");
    return 2;
  }
  page_folder = argv[1];
  gtk_init(&argc, &argv);

  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(context, "kelmo-app", serve, NULL, NULL);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "kelmo-app");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "kelmo-app");

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-with-reply-received::kelmo", G_CALLBACK(on_message),
                   NULL);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "kelmo", NULL);
  WebKitUserScript* script =
      webkit_user_script_new(kBridge, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, NULL, NULL);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);

  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                            "user-content-manager", content, NULL));
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1200, 800);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "kelmo-app://localhost/index.html");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
