// The service as the program sees it: its base address when none is stored, the address of its
// health endpoint, and the one health probe that the sync worker and the reachability check
// both send.
#pragma once

#include <string>
#include <string_view>

#include "shell/app.h"
#include "support/http_client.h"
#include "support/result.h"

namespace kelmo::sync {

// `base` with every trailing '/' removed, followed by "/health".
std::string health_address(std::string_view base);

// The service address to fall back on when ServerUrlState holds none: VITE_API_URL when it is
// set and valid UTF-8 (an empty value included), else DEFAULT_SERVER_URL.
std::string server_url_from_environment(const shell::AppHandle& app);

// What GET {base}/health came to. Each caller logs it in its own words.
struct HealthAnswer {
  std::string address;  // the health address that was asked
  Result<long> status;  // the status of the final answer, or why no answer came
  // Any 2xx answer means the service is there.
  bool reachable() const { return status && *status >= 200 && *status <= 299; }
};

// Sends GET {base}/health with `client`, within the client's time limit.
HealthAnswer probe_health(HttpClient& client, std::string_view base);

}  // namespace kelmo::sync
