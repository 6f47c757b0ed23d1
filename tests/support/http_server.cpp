/*
 * Runs one accepting thread and one thread per connection, each of which reads a request head,
 * records its target, asks the handler for a reply and sends it. Plain and TLS connections share
 * this path through Connection, which hides the difference in reading and sending. Each wait polls
 * the stop eventfd next to the socket, so the destructor can wake the threads and join them even
 * while a client is silent.
 */
#include "support/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "support/http_client.h"

namespace kelmo::testing {

namespace {

sockaddr_in loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

int bound_socket(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  // Lets a port be bound again while old connections to it are still in their closing wait.
  const int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address = loopback(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    throw std::runtime_error("bind failed");
  }
  return fd;
}

int port_of(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

// Waits until `fd` has `events` (true) or the server stops (false).
bool wait_for(int fd, short events, int stop_fd) {
  // Polls the socket and the stop eventfd together without a time limit; a poll that fails, for
  // example when a signal interrupts it, is tried again.
  pollfd fds[2] = {{fd, events, 0}, {stop_fd, POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) < 0) continue;
    // Stop is checked first, so it wins when both are ready.
    if (fds[1].revents != 0) return false;
    // Hang-up and error conditions also count as ready, so true means the next call on the socket
    // won't wait, not that data has come.
    if (fds[0].revents != 0) return true;
  }
}

bool wait_readable(int fd, int stop_fd) { return wait_for(fd, POLLIN, stop_fd); }

// Sends everything unless the client goes away or the server stops first.
bool send_all(int fd, int stop_fd, std::string_view data) {
  while (!data.empty()) {
    pollfd fds[2] = {{fd, POLLOUT, 0}, {stop_fd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents != 0) return false;
    // MSG_NOSIGNAL turns a departed client into an error instead of SIGPIPE, and MSG_DONTWAIT
    // keeps a large send from blocking where the stop eventfd can't wake it.
    const ssize_t sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (sent <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

}  // namespace

HttpReply http_reply(int status, std::string body, std::string location) {
  HttpReply reply;
  reply.status = status;
  // Drops the three digits and the blank: "404 Not Found" leaves "Not Found".
  reply.reason = http_status_text(status).substr(4);
  reply.body = std::move(body);
  if (!location.empty()) reply.headers.push_back({"Location", std::move(location)});
  return reply;
}

struct HttpServer::Tls {
  SSL_CTX* context = nullptr;
  ~Tls() { SSL_CTX_free(context); }
};

// One accepted connection, plain or TLS. Every wait also ends when the server stops.
struct HttpServer::Connection {
  int fd = -1;
  int stop_fd = -1;
  SSL* ssl = nullptr;

  // Sends the TLS closing notice without waiting for the client's. The socket stays open here;
  // accept_loop closes it afterwards.
  ~Connection() {
    if (ssl != nullptr) {
      SSL_shutdown(ssl);
      SSL_free(ssl);
    }
  }

  // Waits for what OpenSSL asks for after `result`; false when it is an error, not a wait.
  bool wait_tls(int result) {
    switch (SSL_get_error(ssl, result)) {
      case SSL_ERROR_WANT_READ:
        return wait_for(fd, POLLIN, stop_fd);
      case SSL_ERROR_WANT_WRITE:
        return wait_for(fd, POLLOUT, stop_fd);
      default:
        return false;
    }
  }

  // The socket is made non-blocking so that OpenSSL returns with a wish to read or write instead
  // of waiting inside SSL_accept, SSL_read or SSL_write, where a stop would go unnoticed. Even a
  // read can ask for a write, so wait_tls follows the reported wish.
  bool handshake(SSL_CTX* context) {
    ssl = SSL_new(context);
    if (ssl == nullptr) return false;
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    SSL_set_fd(ssl, fd);
    for (;;) {
      const int done = SSL_accept(ssl);
      if (done == 1) return true;
      if (!wait_tls(done)) return false;
    }
  }

  // Some bytes (> 0), or <= 0 once the client is gone or the server stops.
  ssize_t read_some(char* buffer, std::size_t size) {
    if (ssl == nullptr) {
      if (!wait_readable(fd, stop_fd)) return -1;
      return ::recv(fd, buffer, size, 0);
    }
    for (;;) {
      // Reads before polling, because OpenSSL may already hold decrypted bytes that a poll of the
      // socket would not show.
      const int got = SSL_read(ssl, buffer, static_cast<int>(size));
      if (got > 0) return got;
      if (!wait_tls(got)) return -1;
    }
  }

  bool send(std::string_view data) {
    if (ssl == nullptr) return send_all(fd, stop_fd, data);
    while (!data.empty()) {
      // After a wait the loop repeats the call with the same bytes, as OpenSSL requires for an
      // unfinished write.
      const int sent = SSL_write(ssl, data.data(), static_cast<int>(data.size()));
      if (sent > 0) {
        data.remove_prefix(static_cast<std::size_t>(sent));
      } else if (!wait_tls(sent)) {
        return false;
      }
    }
    return true;
  }
};

HttpServer::HttpServer(Handler handler, std::optional<TlsFiles> tls)
    : handler_(std::move(handler)) {
  if (tls) {
    // OpenSSL writes to the socket without MSG_NOSIGNAL: a client that leaves must not end
    // the test process.
    ::signal(SIGPIPE, SIG_IGN);
    tls_ = std::make_unique<Tls>();
    tls_->context = SSL_CTX_new(TLS_server_method());
    if (tls_->context == nullptr ||
        SSL_CTX_use_certificate_chain_file(tls_->context, tls->certificate.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(tls_->context, tls->key.c_str(), SSL_FILETYPE_PEM) != 1) {
      throw std::runtime_error("cannot load the test server's certificate");
    }
  }
  // Port 0 lets the system pick a free port, which port_of then reads back.
  listen_fd_ = bound_socket(0);
  if (::listen(listen_fd_, 16) != 0) throw std::runtime_error("listen failed");
  port_ = port_of(listen_fd_);
  stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
  // Started last, since the thread uses the sockets, the eventfd and the TLS context set up above.
  acceptor_ = std::thread([this] { accept_loop(); });
}

HttpServer::~HttpServer() {
  // Set before the wake-up for the endless reply, which checks it between chunks. The eventfd is
  // never read, so this one write keeps it readable for each thread that waits on it.
  stopping_ = true;
  const std::uint64_t one = 1;
  (void)!::write(stop_fd_, &one, sizeof one);
  // Once the acceptor has ended, no connection thread can be added, so the list taken below is
  // complete.
  acceptor_.join();
  std::vector<std::thread> connections;
  {
    std::lock_guard lock(mutex_);
    // The threads are joined outside the lock, because serve() takes the same mutex to record its
    // target and would otherwise deadlock with the join.
    connections.swap(connections_);
  }
  for (auto& connection : connections) connection.join();
  ::close(listen_fd_);
  ::close(stop_fd_);
}

std::string HttpServer::base() const {
  return fmt::format("{}://127.0.0.1:{}", tls_ ? "https" : "http", port_);
}

std::vector<std::string> HttpServer::targets() const {
  std::lock_guard lock(mutex_);
  return targets_;
}

int HttpServer::closed_port() {
  const int fd = bound_socket(0);
  const int port = port_of(fd);
  ::close(fd);
  return port;
}

void HttpServer::accept_loop() {
  while (wait_readable(listen_fd_, stop_fd_)) {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mutex_);
    connections_.emplace_back([this, fd] {
      {
        // The inner block destroys the connection before the socket is closed, since ending TLS
        // still writes to it.
        Connection connection{fd, stop_fd_};
        if (!tls_ || connection.handshake(tls_->context)) serve(connection);
      }
      ::close(fd);
    });
  }
}

void HttpServer::serve(Connection& connection) {
  std::string request;
  // The head may arrive in pieces, so reading goes on until the blank line that ends it; a client
  // that leaves earlier gets no reply and no recorded target.
  while (request.find("\r\n\r\n") == std::string::npos) {
    char buffer[4096];
    const ssize_t got = connection.read_some(buffer, sizeof buffer);
    if (got <= 0) return;
    request.append(buffer, static_cast<std::size_t>(got));
  }
  // "GET /health HTTP/1.1"
  const auto first_blank = request.find(' ');
  // For the line above the blanks are at 3 and 11, so the target is the 7 characters from 4:
  // "/health".
  const auto second_blank = request.find(' ', first_blank + 1);
  const std::string target = request.substr(first_blank + 1, second_blank - first_blank - 1);
  {
    std::lock_guard lock(mutex_);
    targets_.push_back(target);
  }
  // Runs on the connection's thread without the lock, so the handler may call targets(), but it
  // can run for several connections at once.
  const HttpReply reply = handler_(target);
  if (reply.reset) {
    // Closing with a zero linger time sends a reset instead of the orderly end.
    const linger abort_on_close{1, 0};
    ::setsockopt(connection.fd, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
    return;
  }
  if (reply.never_answer) {
    // Hold the connection until the client gives up or the server stops.
    char buffer[256];
    while (connection.read_some(buffer, sizeof buffer) > 0) {
    }
    return;
  }
  std::string head =
      fmt::format("HTTP/1.1 {} {}\r\nConnection: close\r\n", reply.status, reply.reason);
  for (const auto& [name, value] : reply.headers) head += fmt::format("{}: {}\r\n", name, value);
  if (reply.kind == HttpReply::Body::Endless) {
    head += "Transfer-Encoding: chunked\r\n\r\n";
    if (!connection.send(head)) return;
    // The chunk's size line is hexadecimal: 400 announces the 1024 bytes that follow.
    const std::string chunk = fmt::format("400\r\n{}\r\n", std::string(0x400, 'x'));
    while (!stopping() && connection.send(chunk)) {
    }
    return;
  }
  head += fmt::format("Content-Length: {}\r\n\r\n", reply.body.size());
  connection.send(head + reply.body);
}

}  // namespace kelmo::testing
