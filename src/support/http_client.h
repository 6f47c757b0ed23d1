// A small HTTP client on libcurl: one long-lived handle that sends GET requests with an overall
// time limit and reports the final answer's status, or streams its body. Only http and https are
// spoken (https alone when asked), redirects included; certificates are checked; no signals are
// used, so it is safe on any thread.
//
// Thread-safety: an HttpClient is used by one thread at a time; distinct clients are independent.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "support/result.h"

namespace kelmo {

// libcurl is loaded and set up for the process by the first request (or URL parsed), on that
// request's thread. A process that ends through exit() rather than _Exit calls this first: it
// waits for a set-up in progress, and a later one fails with "cannot set up libcurl: the process
// is ending" rather than run beside the exit handlers.
void close_libcurl_setup();

struct HttpClientOptions {
  std::chrono::milliseconds timeout{};
  // Speak https only, on every redirect too: for addresses whose answers must not be altered
  // on the way.
  bool https_only = false;
  // Certificate authorities to trust in place of the system's; empty: the system's. Only tests
  // set it, to reach a loopback server with a throw-away certificate.
  std::string ca_file;
};

// Takes the body of a 2xx answer piece by piece, with the length the answer announces
// (Content-Length) when it gives one. An error stops the transfer and becomes the request's.
using HttpBodySink =
    std::function<Status(std::string_view piece, std::optional<std::uint64_t> announced)>;

class HttpClient {
 public:
  // Loads nothing yet: the first request loads libcurl and makes the handle, and fails with
  // the text of what could not be had ("cannot load {the library}: ...", libcurl's own text).
  static Result<HttpClient> build(std::chrono::milliseconds timeout);
  static Result<HttpClient> build(const HttpClientOptions& options);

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

  // Sends GET `url` and hands the final answer's body to `sink` when its status is 2xx; the
  // body of any other answer is not read. Answers the final status; addresses are refused as
  // get_status refuses them, and http ones too on an https-only client, where a redirect to
  // one fails with "refusing the redirect to <address>: only https is allowed".
  Result<long> get(const std::string& url, const HttpBodySink& sink);

 private:
  struct Handle;
  explicit HttpClient(std::unique_ptr<Handle> handle);
  // Runs one request with libcurl's header and body callbacks, both given `data`; answers
  // libcurl's result code, or the address's refusal.
  using Callback = std::size_t (*)(char*, std::size_t, std::size_t, void*);
  Result<int> perform(const std::string& url, Callback header_line, Callback body_bytes,
                      void* data);
  long response_code() const;
  // libcurl's description of a failed transfer (a CURLcode), its error buffer first.
  Error failure(int code) const;
  std::unique_ptr<Handle> handle_;
};

// Parses `text` as an absolute URL of any scheme and answers it in normal form (a lower-case
// scheme and host, "/" for an empty path); the error is libcurl's description of the fault.
Result<std::string> parse_absolute_url(const std::string& text);

// A status as "503 Service Unavailable": the three-digit code, a blank and its standard
// reason phrase, or "<unknown status code>" for a code that has none.
std::string http_status_text(long code);

}  // namespace kelmo
