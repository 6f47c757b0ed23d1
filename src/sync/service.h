// The service's address and its one health probe, shared by the sync worker and the
// reachability check.
#pragma once

#include <string>
#include <string_view>

#include "support/http_client.h"
#include "support/result.h"

namespace kelmo::sync {

// `base` with every trailing '/' removed, followed by "/health".
std::string health_address(std::string_view base);

struct HealthProbe {
  // The health address as records show it, its control characters escaped.
  std::string shown_address;
  // The final answer's status, or why there was none.
  Result<long> status;
};

// Sends GET to the health address of `base`, read as the page reads addresses (see
// support/url_text.h): an address the page accepts is probed, and one without a host fails
// before anything is looked up.
HealthProbe probe_health(http::Client& client, std::string_view base);

}  // namespace kelmo::sync
