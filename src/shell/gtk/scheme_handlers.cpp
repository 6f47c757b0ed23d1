#include "shell/gtk/scheme_handlers.h"

#include <strings.h>

#include <asio/post.hpp>

#include "log/log.h"
#include "shell/asset_resolver.h"
#include "shell/gtk/main_thread.h"
#include "support/thread_pool.h"

namespace kelmo::shell::gtk {

namespace {

constexpr std::string_view kLogTarget = "kelmo_desktop_lib::shell";
// Asset decodes and cached-file reads are short, and a kelmo-local request takes one of the
// database pool's five connections for its lookup: two threads keep an asset from waiting
// behind a file while leaving the connections to the commands.
constexpr std::size_t kSchemeThreads = 2;

bool has_header(const SchemeResponse& response, const char* name) {
  for (const auto& [key, value] : response.headers) {
    if (strcasecmp(key.c_str(), name) == 0) return true;
  }
  return false;
}

// A request of the webview waiting for its response; finished exactly once.
class PendingRequest {
 public:
  explicit PendingRequest(WebKitURISchemeRequest* request)
      : request_(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request))) {}
  PendingRequest(const PendingRequest&) = delete;
  PendingRequest& operator=(const PendingRequest&) = delete;

  // Main thread only.
  void finish(SchemeResponse response) {
    if (finished_) return;
    finished_ = true;
    const auto size = static_cast<gint64>(response.body.size());
    auto* body = new std::string(std::move(response.body));
    GBytes* bytes = g_bytes_new_with_free_func(
        body->data(), body->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, body);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* reply = webkit_uri_scheme_response_new(stream, size);
    webkit_uri_scheme_response_set_status(reply, static_cast<guint>(response.status), nullptr);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : response.headers) {
      soup_message_headers_append(headers, name.c_str(), value.c_str());
      // fetch() reads the type from the headers, the loader from the response itself.
      if (strcasecmp(name.c_str(), "Content-Type") == 0) {
        webkit_uri_scheme_response_set_content_type(reply, value.c_str());
      }
    }
    webkit_uri_scheme_response_set_http_headers(reply, headers);
    webkit_uri_scheme_request_finish_with_response(request_, reply);
    g_object_unref(reply);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }

  // Main thread only (see main_thread_owned).
  ~PendingRequest() {
    finish(SchemeResponse{500, {{"Content-Type", "text/plain"}}, "the request got no response"});
    g_object_unref(request_);
  }

 private:
  WebKitURISchemeRequest* request_;
  bool finished_ = false;
};

SchemeRequest read_request(WebKitURISchemeRequest* request) {
  SchemeRequest out;
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  out.method = method != nullptr ? method : "GET";
  out.uri = webkit_uri_scheme_request_get_uri(request);
  if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
    soup_message_headers_foreach(
        headers,
        [](const char* name, const char* value, gpointer data) {
          static_cast<SchemeRequest*>(data)->headers.emplace_back(name, value);
        },
        &out);
  }
  if (GInputStream* body = webkit_uri_scheme_request_get_http_body(request)) {
    char buffer[65536];
    for (;;) {
      GError* error = nullptr;
      const gssize n = g_input_stream_read(body, buffer, sizeof buffer, nullptr, &error);
      if (n <= 0) {
        if (error != nullptr) {
          LOG_WARN("protocol: failed to read the body of a request: {}", error->message);
          g_error_free(error);
        }
        break;
      }
      out.body.append(buffer, static_cast<std::size_t>(n));
    }
    g_object_unref(body);
  }
  return out;
}

}  // namespace

// Main thread only.
class SchemeServer {
 public:
  explicit SchemeServer(AppHandle app) : app_(std::move(app)) {}

  void serve(WebKitURISchemeRequest* request) {
    const std::string scheme = webkit_uri_scheme_request_get_scheme(request);
    auto pending = main_thread_owned(new PendingRequest(request));
    SchemeResponder responder([pending, cross_origin = scheme != kAppScheme](SchemeResponse r) {
      // The page lives on the application's origin, so answers of the other schemes are
      // cross-origin reads that it may only see when they allow that origin.
      if (cross_origin && !has_header(r, "Access-Control-Allow-Origin")) {
        r.headers.emplace_back("Access-Control-Allow-Origin", std::string(kAppOrigin));
      }
      run_on_main([pending, r = std::move(r)]() mutable { pending->finish(std::move(r)); });
    });
    SchemeRequest read = read_request(request);
    // A small front-end file is answered here and now: handing it to a worker and its answer
    // back would cost more than decoding it.
    const auto& assets = app_.context().assets;
    if (scheme == kAppScheme && assets && app_asset_is_quick(*assets, read.uri)) {
      app_.handle_scheme_request(scheme, std::move(read), responder);
      return;
    }
    ThreadPool* workers = this->workers();
    if (workers == nullptr) {
      responder.respond(SchemeResponse{
          500, {{"Content-Type", "text/plain"}}, "the scheme pool could not be started"});
      return;
    }
    asio::post(workers->context(),
               [app = app_, scheme, read = std::move(read), responder]() mutable {
                 app.handle_scheme_request(scheme, std::move(read), responder);
               });
  }

 private:
  // Started on the first request that needs it: a window that only shows the front end never
  // pays for its threads.
  ThreadPool* workers() {
    if (!workers_) {
      auto started = ThreadPool::start("scheme", kSchemeThreads);
      if (!started) {
        LOG_ERROR("protocol: failed to start the scheme pool: {}", started.error().message);
        return nullptr;
      }
      workers_ = std::move(*started);
    }
    return workers_.get();
  }

  AppHandle app_;
  std::unique_ptr<ThreadPool> workers_;
};

Result<SchemeServer*> register_schemes(WebKitWebContext* context, AppHandle app) {
  auto* server = new SchemeServer(app);  // lives as long as the process
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  std::vector<std::string> schemes{std::string(kAppScheme)};
  for (const auto& name : app.uri_schemes()) {
    if (name != kAppScheme) schemes.push_back(name);
  }
  for (const auto& name : schemes) {
    webkit_web_context_register_uri_scheme(
        context, name.c_str(),
        [](WebKitURISchemeRequest* request, gpointer data) {
          static_cast<SchemeServer*>(data)->serve(request);
        },
        server, nullptr);
    // Secure like https (the front end needs a secure context), and reachable with fetch().
    webkit_security_manager_register_uri_scheme_as_secure(security, name.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, name.c_str());
  }
  return server;
}

}  // namespace kelmo::shell::gtk
