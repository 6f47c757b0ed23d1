// A small HTTP/1.1 server on 127.0.0.1 for tests: it listens on a free port on a background
// thread, answers every request from a handler of the test's own, and records the request
// targets it received. One request per connection ("Connection: close"). Given a certificate
// and its key it speaks https instead.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kelmo::testing {

struct HttpReply {
  enum class Body {
    Given,    // `body`, with its Content-Length
    Endless,  // chunked, never ending: it stops only when the client goes away
  };
  int status = 200;
  std::string reason = "OK";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  Body kind = Body::Given;
  bool never_answer = false;  // read the request, then hold the connection without a word
  bool reset = false;         // read the request, then drop the connection with a reset
};

// An answer with `status` (and its standard reason phrase) and `body`; `location` adds a
// Location header, for redirects.
HttpReply http_reply(int status, std::string body = "", std::string location = "");

// PEM files of the server's certificate and its private key.
struct TlsFiles {
  std::string certificate;
  std::string key;
};

class HttpServer {
 public:
  using Handler = std::function<HttpReply(const std::string& target)>;

  explicit HttpServer(Handler handler, std::optional<TlsFiles> tls = std::nullopt);
  // Stops listening, ends every connection and joins the threads.
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:{port}", or "https://..." when the server speaks https
  std::string base() const;
  // The request targets received so far, in order.
  std::vector<std::string> targets() const;

  // A port on 127.0.0.1 that nothing listens on (bound once, then released).
  static int closed_port();

 private:
  void accept_loop();
  struct Connection;
  struct Tls;
  void serve(Connection& connection);
  bool stopping() const { return stopping_.load(); }

  Handler handler_;
  std::unique_ptr<Tls> tls_;
  int listen_fd_ = -1;
  int stop_fd_ = -1;  // an eventfd that wakes every wait at shutdown
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  mutable std::mutex mutex_;
  std::vector<std::string> targets_;
  std::vector<std::thread> connections_;
};

}  // namespace kelmo::testing
