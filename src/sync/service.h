// The service's address (the managed state that holds it, the fallback from the environment,
// the health address) and its one health probe, shared by the sync worker and the
// reachability check.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "shell/app.h"
#include "support/guarded.h"
#include "support/http_client.h"
#include "support/result.h"

namespace kelmo::sync {

// The loopback address where a development server of the service listens.
inline constexpr const char* DEFAULT_SERVER_URL = "http://127.0.0.1:8080";

// The service's base address, a managed state; every copy of the handle sees the same text.
struct ServerUrlState {
  std::shared_ptr<Guarded<std::string>> url = std::make_shared<Guarded<std::string>>();
};

// `base` with every trailing '/' removed, followed by "/health".
std::string health_address(std::string_view base);

// The service address to fall back on when ServerUrlState holds none: VITE_API_URL when it is
// set and valid UTF-8 (an empty value included), else DEFAULT_SERVER_URL.
std::string server_url_from_environment(const shell::AppHandle& app);

// What the probe came to. Each caller logs it in its own words.
struct HealthProbe {
  // The health address formed from the base as given (health_address), as records show it: its
  // control characters escaped. The request itself goes to the address the base reads as.
  std::string shown_address;
  // The final answer's status, or why there was none.
  Result<long> status;
  // Any 2xx answer means the service is there.
  bool reachable() const { return status && *status >= 200 && *status <= 299; }
};

// Sends GET to the health address of `base`, read as the page reads addresses (see
// support/url_text.h): an address the page accepts is probed, and one without a host fails
// before anything is looked up.
HealthProbe probe_health(HttpClient& client, std::string_view base);

}  // namespace kelmo::sync
