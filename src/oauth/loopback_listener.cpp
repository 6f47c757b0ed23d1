#include "oauth/loopback_listener.h"

#include <array>
#include <asio/awaitable.hpp>
#include <asio/bind_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/dispatch.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "log/log.h"
#include "oauth/redirect_answer.h"
#include "oauth/redirect_request.h"

namespace kelmo::oauth {

namespace {

constexpr std::string_view kLogTarget = "kelmo_desktop_lib::commands::oauth";
constexpr std::size_t kReadChunkBytes = 1024;

using asio::ip::tcp;
using records::OAuthRedirectResult;
using Strand = asio::strand<asio::any_io_executor>;

Result<tcp::acceptor> bind_listener(const Strand& strand) {
  std::error_code error;
  tcp::acceptor acceptor(strand);
  // A literal address: nothing is looked up.
  const auto address = asio::ip::make_address_v4(OAUTH_LOOPBACK_HOST, error);
  const tcp::endpoint endpoint(address, OAUTH_LOOPBACK_PORT);
  if (!error) acceptor.open(endpoint.protocol(), error);
  // SO_REUSEADDR lets a new sign-in bind while connections of the last one sit in TIME_WAIT;
  // SO_REUSEPORT is never set, so no other program can bind the port beside us.
  if (!error) acceptor.set_option(tcp::acceptor::reuse_address(true), error);
  if (!error) acceptor.bind(endpoint, error);
  if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (error) {
    return fail(
        "could not listen on {}:{} for the sign-in redirect ({}); another program may be using "
        "that port",
        OAUTH_LOOPBACK_HOST, OAUTH_LOOPBACK_PORT, error.message());
  }
  return acceptor;
}

// What the serving loop shares with its deadline. Both run on one strand, so neither needs a
// lock: when the deadline passes it closes the listener and the open connection, which ends
// whatever operation the loop waits on.
struct Wait {
  Wait(const Strand& strand, tcp::acceptor listener)
      : acceptor(std::move(listener)), deadline(strand) {}

  tcp::acceptor acceptor;
  asio::steady_timer deadline;
  std::optional<tcp::socket> connection;
  bool expired = false;

  // Keeps the socket object: the loop may still be inside an operation on it.
  void close_connection() {
    if (!connection) return;
    std::error_code ignored;
    connection->shutdown(tcp::socket::shutdown_both, ignored);
    connection->close(ignored);
  }
  void close_all() {
    close_connection();
    std::error_code ignored;
    acceptor.close(ignored);
  }
};

Result<OAuthRedirectResult> timed_out() {
  return fail("timed out waiting for the sign-in redirect");
}

// Reads at most 1024 bytes at a time until the request holds CR LF CR LF, reaches
// MAX_REDIRECT_REQUEST_BYTES, or the peer ends its side.
asio::awaitable<std::error_code> read_request(tcp::socket& socket, std::string& request) {
  std::array<char, kReadChunkBytes> chunk{};
  while (true) {
    std::error_code error;
    const std::size_t got = co_await socket.async_read_some(
        asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, error));
    if (error == asio::error::eof || (!error && got == 0)) co_return std::error_code();
    if (error) co_return error;
    // The blank line may straddle two reads.
    const std::size_t search_from = request.size() < 3 ? 0 : request.size() - 3;
    request.append(chunk.data(), got);
    if (request.find("\r\n\r\n", search_from) != std::string::npos ||
        request.size() >= MAX_REDIRECT_REQUEST_BYTES) {
      co_return std::error_code();
    }
  }
}

asio::awaitable<Result<OAuthRedirectResult>> serve(std::shared_ptr<Wait> wait) {
  while (true) {
    std::error_code error;
    tcp::socket accepted =
        co_await wait->acceptor.async_accept(asio::redirect_error(asio::use_awaitable, error));
    if (wait->expired) co_return timed_out();
    if (error) co_return fail("loopback listener failed: {}", error.message());
    wait->connection.emplace(std::move(accepted));

    std::string request;
    error = co_await read_request(*wait->connection, request);
    if (wait->expired) co_return timed_out();
    if (error) {
      LOG_WARN("oauth: ignoring loopback connection: {}",
               fmt::format("could not read the redirect request: {}", error.message()));
      wait->close_connection();
      continue;
    }

    auto result = parse_redirect_request(request);
    const bool carries_result = result.code.has_value() || result.error.has_value();
    const std::string answer =
        carries_result ? redirect_page_answer(result) : std::string(kNotFoundAnswer);
    // Asio sends with MSG_NOSIGNAL: a browser that hung up gives EPIPE here, not SIGPIPE.
    co_await asio::async_write(*wait->connection, asio::buffer(answer),
                               asio::redirect_error(asio::use_awaitable, error));
    if (error) {
      if (wait->expired) co_return timed_out();
      LOG_WARN("oauth: could not write the loopback response: {}", error.message());
    }
    wait->close_connection();
    if (carries_result) co_return result;
  }
}

std::string describe(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown failure";
  }
}

}  // namespace

void listen_for_redirect(const asio::any_io_executor& executor,
                         const std::function<Status()>& open_browser, ListenerOptions options,
                         RedirectCompletion done) {
  Strand strand = asio::make_strand(executor);
  auto acceptor = bind_listener(strand);
  if (!acceptor) return done(std::unexpected(std::move(acceptor.error())));
  LOG_INFO("oauth: listening on {}:{} for the sign-in redirect", OAUTH_LOOPBACK_HOST,
           OAUTH_LOOPBACK_PORT);
  if (auto opened = open_browser(); !opened) {
    acceptor->close();
    return done(fail("could not open the browser for sign-in: {}", opened.error().message));
  }
  const auto deadline = std::chrono::steady_clock::now() + options.timeout;

  auto wait = std::make_shared<Wait>(strand, std::move(*acceptor));
  asio::dispatch(strand, [wait, deadline] {
    wait->deadline.expires_at(deadline);
    wait->deadline.async_wait([wait](const std::error_code& error) {
      if (error) return;  // cancelled: the wait ended first
      wait->expired = true;
      wait->close_all();
    });
  });
  // The listener closes before the answer goes out, so a caller that hears of the end can bind
  // the port again at once.
  auto finish = [wait, done = std::move(done)](std::exception_ptr failure,
                                               Result<OAuthRedirectResult> result) {
    wait->deadline.cancel();
    wait->close_all();
    if (failure) result = fail("loopback listener failed: {}", describe(failure));
    done(std::move(result));
  };
  asio::co_spawn(strand, serve(wait), asio::bind_executor(strand, std::move(finish)));
}

}  // namespace kelmo::oauth
