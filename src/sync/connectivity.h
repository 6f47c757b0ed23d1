// The service address and the reachability check.
#pragma once

#include <chrono>
#include <string>

#include "support/result.h"
#include "sync/service.h"

namespace kelmo::sync {

// Stores `server_url` with white space trimmed off both ends.
Status set_server_url(ServerUrlState& state, const std::string& server_url);
// The overall limit of a reachability request, from connecting until the answer.
inline constexpr std::chrono::milliseconds REACHABILITY_TIMEOUT{5'000};

// Runs as a task on the async runtime: whether GET {server_url}/health answers 2xx, within
// REACHABILITY_TIMEOUT. Never fails: every failure is logged and answers false.
Result<bool> check_server_reachable(const std::string& server_url);
// The same check with another limit (tests).
bool check_server_reachable_within(const std::string& server_url, std::chrono::milliseconds limit);

}  // namespace kelmo::sync
