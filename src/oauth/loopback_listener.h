// The loopback listener that receives the browser's sign-in redirect. It runs on an Asio
// executor (the shell's async runtime): accepting, reading, writing and the deadline all wait
// on the executor's loop, so a sign-in that waits minutes holds no thread meanwhile.
//
// Thread-safety: listen_for_redirect may be called from any thread; `done` is called on a
// thread of the executor.
#pragma once

#include <asio/any_io_executor.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>

#include "records/oauth_records.h"
#include "support/deferred.h"
#include "support/result.h"

namespace kelmo::oauth {

inline constexpr const char* OAUTH_LOOPBACK_HOST = "127.0.0.1";
inline constexpr std::uint16_t OAUTH_LOOPBACK_PORT = 44567;
inline constexpr std::chrono::seconds OAUTH_REDIRECT_TIMEOUT{300};
// Reading one request stops once this many bytes or more have arrived.
inline constexpr std::size_t MAX_REDIRECT_REQUEST_BYTES = 8192;

struct ListenerOptions {
  // The whole wait, counted from the moment the browser was asked to open.
  std::chrono::steady_clock::duration timeout = OAUTH_REDIRECT_TIMEOUT;
};

using RedirectCompletion = Deferred<records::OAuthRedirectResult>::Completion;

// Binds 127.0.0.1:44567 (the literal address; SO_REUSEADDR, never SO_REUSEPORT), then calls
// `open_browser`, then serves connections one at a time: a request without `code` or `error`
// gets a 404 and the wait goes on; the first with either gets the page and ends the wait. The
// listener and any open connection are closed before `done` gets the result or the failure.
void listen_for_redirect(const asio::any_io_executor& executor,
                         const std::function<Status()>& open_browser, ListenerOptions options,
                         RedirectCompletion done);

}  // namespace kelmo::oauth
