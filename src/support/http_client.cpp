#include "support/http_client.h"

#include <array>
#include <mutex>
#include <utility>

#include "support/ascii.h"
#include "support/curl_api.h"
#include "support/platform.h"
#include "support/setup_gate.h"

namespace kelmo {

namespace {

// libcurl's global set-up (OpenSSL's with it) runs on the thread of the first request, which is
// not the main thread. Run while a process ends through exit(), it would race OpenSSL's exit
// handlers and crash in them: the program ends with _Exit, and test programs close the gate first.
SetupGate<const CurlApi*>& libcurl_gate() {
  static auto* gate = new SetupGate<const CurlApi*>("cannot set up libcurl: the process is ending");
  return *gate;
}

// The loaded library with its global set-up done, or why it cannot be had.
Result<const CurlApi*> libcurl() {
  return libcurl_gate().enter([]() -> Result<const CurlApi*> {
    auto api = load_curl_api(platform::curl_library());
    if (!api) return std::unexpected(std::move(api.error()));
    if (CURLcode rc = api->global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
      return fail(api->easy_strerror(rc));
    }
    return new CurlApi(*api);  // kept for the process, like the library
  });
}

}  // namespace

void close_libcurl_setup() { libcurl_gate().close(); }

namespace {

// What one request has seen of the answers so far.
struct Exchange {
  long status = 0;
  bool location = false;
  bool stopped = false;  // we ended the transfer ourselves once the final headers were in
};

// "HTTP/1.1 204 No Content" or "HTTP/2 200": the three digits after the first blank.
long parse_status_line(std::string_view line) {
  const auto blank = line.find(' ');
  if (blank == std::string_view::npos || blank + 4 > line.size()) return 0;
  long code = 0;
  for (std::size_t i = blank + 1; i < blank + 4; ++i) {
    if (!ascii::is_digit(line[i])) return 0;
    code = code * 10 + (line[i] - '0');
  }
  return code;
}

// Called once per header line of every answer, the blank line that ends the headers included.
// At the end of a final answer's headers the transfer stops: its body is never needed.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& exchange = *static_cast<Exchange*>(user);
  const std::size_t length = size * count;
  const std::string_view line(data, length);
  if (line.starts_with("HTTP/")) {
    exchange.status = parse_status_line(line);
    exchange.location = false;
  } else if (ascii::starts_with_ignoring_case(line, "location:")) {
    exchange.location = true;
  } else if (line == "\r\n" || line == "\n") {
    const bool interim = exchange.status >= 100 && exchange.status < 200;
    // A redirect is left to libcurl to follow; should it not follow, on_body stops it.
    const bool redirect = exchange.status >= 300 && exchange.status < 400 && exchange.location;
    if (!interim && !redirect) {
      exchange.stopped = true;
      return 0;
    }
  }
  return length;
}

// The first byte of a body that libcurl hands on (a redirect it did not follow): stop there.
std::size_t on_body(char*, std::size_t, std::size_t, void* user) {
  static_cast<Exchange*>(user)->stopped = true;
  return 0;
}

// Parses `url` and refuses what libcurl would otherwise guess at or speak: text without a
// scheme (which libcurl would send as http), other schemes, and addresses without a host.
Result<CURLU*> parse_http_url(const CurlApi& curl, const std::string& url, bool https_only) {
  CURLU* parsed = curl.url();
  if (parsed == nullptr) return fail("out of memory");
  auto refuse = [&](std::string message) {
    curl.url_cleanup(parsed);
    return fail(std::move(message));
  };
  if (CURLUcode rc = curl.url_set(parsed, CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK) {
    // libcurl reads "host:port/path" as a scheme it does not know, text without a colon as a
    // bad scheme: both mean the address names no scheme we speak.
    if (rc == CURLUE_BAD_SCHEME || rc == CURLUE_UNSUPPORTED_SCHEME) {
      return refuse("invalid URL: no http or https scheme");
    }
    return refuse(fmt::format("invalid URL: {}", curl.url_strerror(rc)));
  }
  char* scheme = nullptr;
  if (CURLUcode rc = curl.url_get(parsed, CURLUPART_SCHEME, &scheme, 0); rc != CURLUE_OK) {
    return refuse(fmt::format("invalid URL: {}", curl.url_strerror(rc)));
  }
  const std::string scheme_text(scheme);
  curl.free(scheme);
  if (scheme_text != "https" && (https_only || scheme_text != "http")) {
    return refuse(fmt::format("unsupported URL scheme: {}", scheme_text));
  }
  char* host = nullptr;
  CURLUcode host_rc = curl.url_get(parsed, CURLUPART_HOST, &host, 0);
  const bool has_host = host_rc == CURLUE_OK && host != nullptr && host[0] != '\0';
  curl.free(host);
  if (!has_host) return refuse("invalid URL: No host part in the URL");
  return parsed;
}

// One streamed request: the sink, and why the transfer stopped when we stopped it.
struct BodyExchange {
  const CurlApi* api = nullptr;
  CURL* curl = nullptr;
  const HttpBodySink* sink = nullptr;
  bool status_checked = false;
  bool refused = false;  // the final answer is not 2xx: its body is not ours to read
  std::optional<Error> error;
};

std::size_t ignore_header(char*, std::size_t size, std::size_t count, void*) {
  return size * count;
}

std::size_t on_body_piece(char* data, std::size_t size, std::size_t count, void* user) {
  auto& exchange = *static_cast<BodyExchange*>(user);
  const std::size_t length = size * count;
  if (!exchange.status_checked) {
    exchange.status_checked = true;
    long status = 0;
    exchange.api->easy_getinfo(exchange.curl, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status > 299) {
      exchange.refused = true;
      return 0;
    }
  }
  curl_off_t announced = -1;
  exchange.api->easy_getinfo(exchange.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
  std::optional<std::uint64_t> total;
  if (announced >= 0) total = static_cast<std::uint64_t>(announced);
  if (auto taken = (*exchange.sink)(std::string_view(data, length), total); !taken) {
    exchange.error = taken.error();
    return 0;
  }
  return length;
}

using UrlHandle = std::unique_ptr<CURLU, decltype(CurlApi::url_cleanup)>;

}  // namespace

// The libcurl handle, made on the first request: building a client loads nothing, so a program
// whose worker holds a client from its start maps libcurl only when it first sends something.
struct HttpClient::Handle {
  HttpClientOptions options;
  const CurlApi* api = nullptr;
  CURL* curl = nullptr;
  std::array<char, CURL_ERROR_SIZE> error{};
  ~Handle() {
    if (curl != nullptr) api->easy_cleanup(curl);
  }
  Status open();
};

Status HttpClient::Handle::open() {
  if (curl != nullptr) return {};
  auto loaded = libcurl();
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  api = *loaded;
  curl = api->easy_init();
  if (curl == nullptr) return fail("failed to create a libcurl handle");
  CURLcode rc = CURLE_OK;
  auto set = [&](CURLoption option, auto value) {
    if (rc == CURLE_OK) rc = api->easy_setopt(curl, option, value);
  };
  set(CURLOPT_ERRORBUFFER, error.data());
  set(CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()));
  set(CURLOPT_NOSIGNAL, 1L);
  const char* protocols = options.https_only ? "https" : "http,https";
  set(CURLOPT_PROTOCOLS_STR, protocols);
  set(CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  set(CURLOPT_FOLLOWLOCATION, 1L);
  set(CURLOPT_MAXREDIRS, 10L);
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  set(CURLOPT_HTTPGET, 1L);
  if (!options.ca_file.empty()) {
    set(CURLOPT_CAINFO, options.ca_file.c_str());
    set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  }
  if (rc != CURLE_OK) {
    // Not kept half set up: the next request tries again from the start.
    api->easy_cleanup(curl);
    curl = nullptr;
    return fail(api->easy_strerror(rc));
  }
  return {};
}

Result<HttpClient> HttpClient::build(std::chrono::milliseconds timeout) {
  HttpClientOptions options;
  options.timeout = timeout;
  return build(options);
}

Result<HttpClient> HttpClient::build(const HttpClientOptions& options) {
  auto handle = std::make_unique<Handle>();
  handle->options = options;
  return HttpClient(std::move(handle));
}

HttpClient::HttpClient(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;
HttpClient::~HttpClient() = default;

Result<int> HttpClient::perform(const std::string& url, Callback header_line, Callback body_bytes,
                                void* data) {
  if (auto opened = handle_->open(); !opened) return std::unexpected(std::move(opened.error()));
  const CurlApi& api = *handle_->api;
  auto parsed = parse_http_url(api, url, handle_->options.https_only);
  if (!parsed) return std::unexpected(parsed.error());
  UrlHandle address(*parsed, api.url_cleanup);

  CURL* curl = handle_->curl;
  handle_->error[0] = '\0';
  api.easy_setopt(curl, CURLOPT_CURLU, address.get());
  api.easy_setopt(curl, CURLOPT_HEADERFUNCTION, header_line);
  api.easy_setopt(curl, CURLOPT_WRITEFUNCTION, body_bytes);
  api.easy_setopt(curl, CURLOPT_HEADERDATA, data);
  api.easy_setopt(curl, CURLOPT_WRITEDATA, data);
  const CURLcode rc = api.easy_perform(curl);
  // The handle keeps its connections for the next request, but not our per-request pointers.
  api.easy_setopt(curl, CURLOPT_CURLU, nullptr);
  api.easy_setopt(curl, CURLOPT_HEADERDATA, nullptr);
  api.easy_setopt(curl, CURLOPT_WRITEDATA, nullptr);
  return static_cast<int>(rc);
}

long HttpClient::response_code() const {
  long status = 0;
  handle_->api->easy_getinfo(handle_->curl, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

Result<long> HttpClient::get_status(const std::string& url) {
  Exchange exchange;
  auto rc = perform(url, &on_header, &on_body, &exchange);
  if (!rc) return std::unexpected(rc.error());
  if (exchange.stopped && *rc == CURLE_WRITE_ERROR) return exchange.status;
  if (*rc == CURLE_OK) return response_code();
  return std::unexpected(failure(*rc));
}

Result<long> HttpClient::get(const std::string& url, const HttpBodySink& sink) {
  BodyExchange exchange;
  exchange.sink = &sink;
  // The exchange needs the handle, which the first request opens: open it before.
  if (auto opened = handle_->open(); !opened) return std::unexpected(std::move(opened.error()));
  exchange.api = handle_->api;
  exchange.curl = handle_->curl;
  auto rc = perform(url, &ignore_header, &on_body_piece, &exchange);
  if (!rc) return std::unexpected(rc.error());
  if (exchange.error) return std::unexpected(*exchange.error);
  if (*rc == CURLE_OK || (exchange.refused && *rc == CURLE_WRITE_ERROR)) return response_code();
  return std::unexpected(failure(*rc));
}

Error HttpClient::failure(int code) const {
  const CurlApi& api = *handle_->api;
  long redirects = 0;
  api.easy_getinfo(handle_->curl, CURLINFO_REDIRECT_COUNT, &redirects);
  if (code == CURLE_UNSUPPORTED_PROTOCOL && handle_->options.https_only && redirects > 0) {
    // libcurl has already moved to the address it refused, so it gives no redirect address
    // (CURLINFO_REDIRECT_URL is for redirects it does not follow): the effective one is it.
    char* address = nullptr;
    api.easy_getinfo(handle_->curl, CURLINFO_REDIRECT_URL, &address);
    if (address == nullptr || *address == '\0') {
      api.easy_getinfo(handle_->curl, CURLINFO_EFFECTIVE_URL, &address);
    }
    return Error{fmt::format("refusing the redirect to {}: only https is allowed",
                             address != nullptr ? address : "")};
  }
  if (handle_->error[0] != '\0') return Error{std::string(handle_->error.data())};
  return Error{handle_->api->easy_strerror(static_cast<CURLcode>(code))};
}

Result<std::string> parse_absolute_url(const std::string& text) {
  auto loaded = libcurl();
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  const CurlApi& api = **loaded;
  UrlHandle parsed(api.url(), api.url_cleanup);
  if (!parsed) return fail("out of memory");
  if (CURLUcode rc =
          api.url_set(parsed.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
      rc != CURLUE_OK) {
    return fail(api.url_strerror(rc));
  }
  char* normal = nullptr;
  if (CURLUcode rc = api.url_get(parsed.get(), CURLUPART_URL, &normal, 0); rc != CURLUE_OK) {
    return fail(api.url_strerror(rc));
  }
  std::string url(normal);
  api.free(normal);
  return url;
}

namespace {

struct Reason {
  long code;
  std::string_view phrase;
};

constexpr Reason kReasons[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {103, "Early Hints"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Payload Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};

std::string_view reason_phrase(long code) {
  for (const auto& reason : kReasons) {
    if (reason.code == code) return reason.phrase;
  }
  return "<unknown status code>";
}

}  // namespace

std::string http_status_text(long code) {
  return fmt::format("{:03} {}", code, reason_phrase(code));
}

}  // namespace kelmo
