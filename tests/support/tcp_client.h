// A blocking TCP client on 127.0.0.1 for tests that play a browser or a stray program against a
// listener of the program: raw bytes in, raw bytes out, and the abrupt ways a peer can leave.
// Every wait is bounded (30 s), so a listener that never answers fails the test instead of
// hanging it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kelmo::testing {

class TcpClient {
 public:
  // Connects at once; connected() tells whether it worked.
  explicit TcpClient(std::uint16_t port);
  ~TcpClient();
  TcpClient(const TcpClient&) = delete;
  TcpClient& operator=(const TcpClient&) = delete;

  bool connected() const { return fd_ >= 0; }
  bool send(std::string_view bytes);
  // Ends our side (the peer reads end of stream) while still reading.
  void finish_sending();
  // Everything the peer sends until it closes its side (or the wait runs out).
  std::string read_all();
  // Closes with a reset (SO_LINGER 0) instead of the orderly end.
  void reset();
  void close();

 private:
  int fd_ = -1;
};

// Whether a server could listen on 127.0.0.1:`port` now (bound with SO_REUSEADDR, as servers
// are, so connections of an earlier server in TIME_WAIT do not count).
bool can_listen_on(std::uint16_t port);

// Sends `request` on a new connection and answers everything that comes back; empty when the
// connection cannot be made.
std::string exchange(std::uint16_t port, std::string_view request);

}  // namespace kelmo::testing
