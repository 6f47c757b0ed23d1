/*
 * Plays the client side of a TCP connection with plain blocking sockets on the loopback address.
 * The descriptor is the whole state: it is -1 whenever there is no connection, and connecting,
 * resetting and closing all keep to that. The two free functions cover the cases where a test
 * needs only a probe of a port or one request and its answer.
 */
#include "support/tcp_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>

namespace kelmo::testing {

TcpClient::TcpClient(std::uint16_t port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  // Set before connect, since on Linux the send limit bounds connecting too.
  timeval limit{30, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Closing on failure puts fd_ back to -1, which is how connected() learns of it.
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) close();
}

TcpClient::~TcpClient() { close(); }

bool TcpClient::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a departed peer into an EPIPE error; a SIGPIPE would end the
    // test process.
    const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    // The kernel may take only a part: of 10 bytes with 4 sent, the loop goes on with the last 6.
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

void TcpClient::finish_sending() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

std::string TcpClient::read_all() {
  std::string out;
  char buffer[4096];
  while (true) {
    const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
    if (got < 0 && errno == EINTR) continue;
    // End of stream (0) and an error or timeout (-1) end the loop alike, so the caller gets what
    // arrived until then and cannot tell them apart.
    if (got <= 0) break;
    out.append(buffer, static_cast<std::size_t>(got));
  }
  return out;
}

void TcpClient::reset() {
  if (fd_ < 0) return;
  // Lingering on with zero seconds makes close drop unsent data and send RST.
  linger abrupt{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abrupt, sizeof abrupt);
  close();
}

void TcpClient::close() {
  if (fd_ >= 0) ::close(fd_);
  // Makes a repeated close harmless, as when the destructor runs after reset().
  fd_ = -1;
}

bool can_listen_on(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                     ::listen(fd, 1) == 0;
  ::close(fd);
  return bound;
}

// Our side stays open for sending, so the answer is complete once the peer closes; a peer that
// keeps the connection open costs the full receive limit.
std::string exchange(std::uint16_t port, std::string_view request) {
  TcpClient client(port);
  if (!client.connected() || !client.send(request)) return {};
  return client.read_all();
}

}  // namespace kelmo::testing
