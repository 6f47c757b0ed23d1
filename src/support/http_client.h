// A small HTTP client on libcurl: one long-lived handle that sends GET requests with an overall
// time limit and reports the final answer's status. Only http and https are spoken, redirects
// included; certificates are checked; no signals are used, so it is safe on any thread.
//
// Thread-safety: an HttpClient is used by one thread at a time; distinct clients are independent.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "support/result.h"

namespace kelmo {

// Sets up libcurl once for the process (safe to call again). Call it on the main thread before
// starting threads that make requests.
Status init_libcurl();

class HttpClient {
 public:
  // Fails with libcurl's text when the library or the handle cannot be set up.
  static Result<HttpClient> build(std::chrono::milliseconds timeout);

  HttpClient(HttpClient&&) noexcept;
  HttpClient& operator=(HttpClient&&) noexcept;
  ~HttpClient();

  // Sends GET `url` (no body, no headers of ours) and answers the status of the final answer
  // as soon as its headers are in: the body is never read, so a long or endless body cannot
  // turn an answer into a time-out. The time limit covers everything from connecting on.
  // An address that is not an absolute http or https URL with a host is refused before
  // anything is sent ("invalid URL: ...", "unsupported URL scheme: ..."); every other failure
  // (no connection, TLS, the time limit) answers libcurl's description of it.
  Result<long> get_status(const std::string& url);

 private:
  struct Handle;
  explicit HttpClient(std::unique_ptr<Handle> handle);
  std::unique_ptr<Handle> handle_;
};

// A status as "503 Service Unavailable": the three-digit code, a blank and its standard
// reason phrase, or "<unknown status code>" for a code that has none.
std::string http_status_text(long code);

}  // namespace kelmo
