#include "support/http_server.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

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

// Waits until `fd` is readable (true) or the server stops (false).
bool wait_readable(int fd, int stop_fd) {
  pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
  for (;;) {
    const int ready = ::poll(fds, 2, -1);
    if (ready < 0) continue;
    if (fds[1].revents != 0) return false;
    if (fds[0].revents != 0) return true;
  }
}

// Sends everything unless the client goes away or the server stops first.
bool send_all(int fd, int stop_fd, std::string_view data) {
  while (!data.empty()) {
    pollfd fds[2] = {{fd, POLLOUT, 0}, {stop_fd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents != 0) return false;
    const ssize_t sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (sent <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

}  // namespace

HttpServer::HttpServer(Handler handler) : handler_(std::move(handler)) {
  listen_fd_ = bound_socket(0);
  if (::listen(listen_fd_, 16) != 0) throw std::runtime_error("listen failed");
  port_ = port_of(listen_fd_);
  stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
  acceptor_ = std::thread([this] { accept_loop(); });
}

HttpServer::~HttpServer() {
  stopping_ = true;
  const std::uint64_t one = 1;
  (void)!::write(stop_fd_, &one, sizeof one);
  acceptor_.join();
  std::vector<std::thread> connections;
  {
    std::lock_guard lock(mutex_);
    connections.swap(connections_);
  }
  for (auto& connection : connections) connection.join();
  ::close(listen_fd_);
  ::close(stop_fd_);
}

std::string HttpServer::base() const { return fmt::format("http://127.0.0.1:{}", port_); }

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
      serve(fd);
      ::close(fd);
    });
  }
}

void HttpServer::serve(int fd) {
  std::string request;
  while (request.find("\r\n\r\n") == std::string::npos) {
    if (!wait_readable(fd, stop_fd_)) return;
    char buffer[4096];
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) return;
    request.append(buffer, static_cast<std::size_t>(got));
  }
  // "GET /health HTTP/1.1"
  const auto first_blank = request.find(' ');
  const auto second_blank = request.find(' ', first_blank + 1);
  const std::string target = request.substr(first_blank + 1, second_blank - first_blank - 1);
  {
    std::lock_guard lock(mutex_);
    targets_.push_back(target);
  }
  const HttpReply reply = handler_(target);
  if (reply.never_answer) {
    // Hold the connection until the client gives up or the server stops.
    while (wait_readable(fd, stop_fd_)) {
      char buffer[256];
      if (::recv(fd, buffer, sizeof buffer, 0) <= 0) return;
    }
    return;
  }
  std::string head =
      fmt::format("HTTP/1.1 {} {}\r\nConnection: close\r\n", reply.status, reply.reason);
  for (const auto& [name, value] : reply.headers) head += fmt::format("{}: {}\r\n", name, value);
  if (reply.kind == HttpReply::Body::Endless) {
    head += "Transfer-Encoding: chunked\r\n\r\n";
    if (!send_all(fd, stop_fd_, head)) return;
    const std::string chunk = fmt::format("400\r\n{}\r\n", std::string(0x400, 'x'));
    while (!stopping() && send_all(fd, stop_fd_, chunk)) {
    }
    return;
  }
  head += fmt::format("Content-Length: {}\r\n\r\n", reply.body.size());
  send_all(fd, stop_fd_, head + reply.body);
}

}  // namespace kelmo::testing
