// The service address and the reachability check.
#pragma once

#include <string>

#include "states.h"
#include "support/result.h"

namespace kelmo::commands::connectivity {

// Stores `server_url` with white space trimmed off both ends.
Status set_server_url(ServerUrlState& state, const std::string& server_url);
// Runs as a task on the async runtime: whether GET {server_url}/health answers 2xx.
Result<bool> check_server_reachable(const std::string& server_url);

}  // namespace kelmo::commands::connectivity
