// These tests bind the sign-in's fixed port 44567: their suites are named "LoopbackSignIn*",
// which ctest runs under the resource lock loopback_sign_in_port (tests/CMakeLists.txt).
#include "oauth/loopback_listener.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <chrono>
#include <future>
#include <optional>
#include <string>

#include "oauth/redirect_answer.h"
#include "support/log_capture.h"
#include "support/tcp_client.h"

namespace kelmo::oauth {
namespace {

using namespace std::chrono_literals;
using records::OAuthRedirectResult;
using testing::exchange;
using testing::LogCapture;
using testing::TcpClient;

constexpr std::string_view kTarget = "kelmo_desktop_lib::commands::oauth";
constexpr std::string_view kPortTaken =
    "could not listen on 127.0.0.1:44567 for the sign-in redirect (Address already in use); "
    "another program may be using that port";

// "code|state|error" with "-" for an absent value, or "err: " and the failure.
std::string describe(const Result<OAuthRedirectResult>& result) {
  if (!result) return "err: " + result.error().message;
  auto text = [](const std::optional<std::string>& value) { return value.value_or("-"); };
  return text(result->code) + "|" + text(result->state) + "|" + text(result->error);
}

// A listening socket of another program on the sign-in port. SO_REUSEADDR lets it bind while
// connections of earlier tests sit in TIME_WAIT; `share_port` adds SO_REUSEPORT.
class PortBlocker {
 public:
  explicit PortBlocker(bool share_port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (share_port) ::setsockopt(fd_, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(OAUTH_LOOPBACK_PORT);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
             ::listen(fd_, 4) == 0;
  }
  ~PortBlocker() { ::close(fd_); }
  bool bound() const { return bound_; }

 private:
  int fd_ = -1;
  bool bound_ = false;
};

bool port_is_free() { return testing::can_listen_on(OAUTH_LOOPBACK_PORT); }

class LoopbackSignInListener : public ::testing::Test {
 protected:
  // Starts a wait; the listener is bound (or has failed) when this returns.
  std::future<Result<OAuthRedirectResult>> start(ListenerOptions options = {},
                                                 std::function<Status()> open_browser = {}) {
    auto promise = std::make_shared<std::promise<Result<OAuthRedirectResult>>>();
    auto future = promise->get_future();
    if (!open_browser) {
      open_browser = [this]() -> Status {
        ++browser_opened_;
        bound_when_opened_ = !port_is_free();
        return {};
      };
    }
    listen_for_redirect(
        pool_.get_executor(), open_browser, options,
        [promise](Result<OAuthRedirectResult> result) { promise->set_value(std::move(result)); });
    return future;
  }

  static std::string finish(std::future<Result<OAuthRedirectResult>>& pending) {
    if (pending.wait_for(60s) != std::future_status::ready) return "unanswered";
    return describe(pending.get());
  }

  LogCapture logs_;
  // One thread: a wait that held it would stop every other piece of work on the pool.
  asio::thread_pool pool_{1};
  int browser_opened_ = 0;
  bool bound_when_opened_ = false;
};

TEST_F(LoopbackSignInListener, RedirectWithCodeOrErrorEndsTheWaitWithItsPage) {
  struct Case {
    std::string request;
    std::string result;
    std::string_view page;
  };
  const std::string signed_in = redirect_page({"x", std::nullopt, std::nullopt});
  const std::string not_completed = redirect_page({std::nullopt, std::nullopt, "x"});
  const Case cases[] = {
      {"GET /auth/callback/google?code=abc&state=xyz HTTP/1.1\r\nHost: 127.0.0.1:44567\r\n\r\n",
       "abc|xyz|-", signed_in},
      {"GET /auth/callback/google?error=access_denied&state=s1 HTTP/1.1\r\n\r\n",
       "-|s1|access_denied", not_completed},
      {"GET /auth/callback/google?code=c&error=e HTTP/1.1\r\n\r\n", "c|-|e", not_completed},
      {"POST /somewhere/else?code=p%20q HTTP/1.1\r\nContent-Length: 0\r\n\r\n", "p q|-|-",
       signed_in},
      // No blank line: reading stops at 8192 bytes, and the first line is what counts.
      {"GET /cb?code=long HTTP/1.1\r\nX-Pad: " + std::string(8192 - 35, 'a'), "long|-|-",
       signed_in},
      // The peer ends its side without a blank line.
      {"GET /cb?state=k&code=eof", "eof|k|-", signed_in},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(port_is_free());
    auto pending = start();
    EXPECT_EQ(browser_opened_, 1);
    EXPECT_TRUE(bound_when_opened_);
    std::string answer;
    {
      TcpClient browser(OAUTH_LOOPBACK_PORT);
      ASSERT_TRUE(browser.connected());
      ASSERT_TRUE(browser.send(c.request));
      if (c.request.find("\r\n\r\n") == std::string::npos) browser.finish_sending();
      answer = browser.read_all();
    }
    EXPECT_EQ(finish(pending), c.result) << c.request.substr(0, 60);
    EXPECT_EQ(answer,
              "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n"
              "Content-Length: " +
                  std::to_string(c.page.size()) +
                  "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n" + std::string(c.page))
        << c.request.substr(0, 60);
    browser_opened_ = 0;
  }
  EXPECT_TRUE(port_is_free());
  EXPECT_EQ(logs_.messages(kTarget, "INFO"),
            std::vector<std::string>(
                std::size(cases), "oauth: listening on 127.0.0.1:44567 for the sign-in redirect"));
}

TEST_F(LoopbackSignInListener, RequestsWithoutAResultAreAnsweredNotFoundAndTheWaitGoesOn) {
  auto pending = start();
  for (std::string_view request : {
           "GET /favicon.ico HTTP/1.1\r\nHost: 127.0.0.1:44567\r\n\r\n",
           "GET /auth/callback/google?state=only HTTP/1.1\r\n\r\n",
           "GET /auth/callback/google?Code=1&codes=2 HTTP/1.1\r\n\r\n",
           "\x16\x03\x01\x02\x01\xfc binary\r\n\r\n",
       }) {
    EXPECT_EQ(exchange(OAUTH_LOOPBACK_PORT, request), kNotFoundAnswer);
  }
  {
    // Garbage, then the end of the stream instead of a blank line.
    TcpClient stray(OAUTH_LOOPBACK_PORT);
    ASSERT_TRUE(stray.send(std::string_view("\0\xff junk", 7)));
    stray.finish_sending();
    EXPECT_EQ(stray.read_all(), kNotFoundAnswer);
  }
  {
    // Breaks off mid-request: the connection is dropped, with a warning.
    TcpClient broken(OAUTH_LOOPBACK_PORT);
    ASSERT_TRUE(broken.send("GET /auth/callback/google?code=partial HTTP/1.1\r\n"));
    broken.reset();
  }
  {
    // Resets right after its request: writing the answer meets the reset (never SIGPIPE).
    TcpClient rude(OAUTH_LOOPBACK_PORT);
    ASSERT_TRUE(rude.send("GET /favicon.ico HTTP/1.1\r\n\r\n"));
    rude.reset();
  }
  EXPECT_EQ(exchange(OAUTH_LOOPBACK_PORT, "GET /cb?code=final HTTP/1.1\r\n\r\n").substr(0, 17),
            "HTTP/1.1 200 OK\r\n");
  EXPECT_EQ(finish(pending), "final|-|-");
  const auto warnings = logs_.messages(kTarget, "WARN");
  EXPECT_NE(std::find(warnings.begin(), warnings.end(),
                      "oauth: ignoring loopback connection: could not read the redirect request: "
                      "Connection reset by peer"),
            warnings.end())
      << ::testing::PrintToString(warnings);
}

TEST_F(LoopbackSignInListener, DeadlineEndsTheWaitWhateverIsUnderWayAndFreesThePort) {
  enum class Peer { None, Silent, Partial };
  for (Peer peer : {Peer::None, Peer::Silent, Peer::Partial}) {
    auto pending = start({.timeout = 500ms});
    std::optional<TcpClient> client;
    if (peer != Peer::None) {
      client.emplace(OAUTH_LOOPBACK_PORT);
      if (peer == Peer::Partial) client->send("GET /cb?code=late HTTP/1.1\r\n");
    }
    EXPECT_EQ(finish(pending), "err: timed out waiting for the sign-in redirect");
    // The connection under way is closed without an answer.
    if (client && client->connected()) {
      EXPECT_EQ(client->read_all(), "");
    }
    EXPECT_TRUE(port_is_free());
  }
}

TEST_F(LoopbackSignInListener, PortInUseFailsBeforeTheBrowserOpens) {
  // Also against a listener that allows port sharing: ours never does, so it cannot bind beside
  // another program and split the redirects with it.
  for (bool share_port : {false, true}) {
    PortBlocker other(share_port);
    ASSERT_TRUE(other.bound()) << share_port;
    auto pending = start();
    EXPECT_EQ(finish(pending), "err: " + std::string(kPortTaken)) << share_port;
    EXPECT_EQ(browser_opened_, 0);
  }
}

TEST_F(LoopbackSignInListener, BrowserThatCannotOpenEndsTheWaitAndFreesThePort) {
  auto pending =
      start({}, [] { return Status(fail("failed to start xdg-open: No such file or directory")); });
  EXPECT_EQ(finish(pending),
            "err: could not open the browser for sign-in: failed to start xdg-open: No such file "
            "or directory");
  EXPECT_TRUE(port_is_free());
}

TEST_F(LoopbackSignInListener, WaitingHoldsNoThreadOfTheExecutor) {
  auto pending = start();
  std::promise<void> ran;
  asio::post(pool_, [&ran] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(60s), std::future_status::ready);
  exchange(OAUTH_LOOPBACK_PORT, "GET /cb?code=done HTTP/1.1\r\n\r\n");
  EXPECT_EQ(finish(pending), "done|-|-");
}

}  // namespace
}  // namespace kelmo::oauth
