#include "sync/connectivity.h"

#include <string_view>

#include "log/log.h"
#include "support/http_client.h"
#include "support/white_space.h"
#include "sync/service.h"

namespace kelmo::sync {

namespace {

constexpr std::string_view kLogTarget = "kelmo_desktop_lib::commands::connectivity";

}  // namespace

Status set_server_url(ServerUrlState& state, const std::string& server_url) {
  const std::string trimmed(trim_white_space(server_url));
  if (trimmed.empty()) return fail("server_url cannot be empty");
  const bool stored = state.url->try_with_lock([&](std::string& url) {
    LOG_INFO("connectivity: server URL set to {}", log::escape_controls(trimmed));
    url = trimmed;
  });
  if (!stored) return fail("server URL state poisoned");
  return {};
}

bool check_server_reachable_within(const std::string& server_url, std::chrono::milliseconds limit) {
  auto client = HttpClient::build(limit);
  if (!client) {
    LOG_ERROR("connectivity: failed to build HTTP client: {}", client.error());
    return false;
  }
  const auto health = probe_health(*client, server_url);
  if (!health.status) {
    LOG_WARN("connectivity: request to {} failed: {}", health.shown_address, health.status.error());
  } else if (!health.reachable()) {
    LOG_WARN("connectivity: {} returned HTTP {}", health.shown_address,
             http_status_text(*health.status));
  }
  return health.reachable();
}

Result<bool> check_server_reachable(const std::string& server_url) {
  return check_server_reachable_within(server_url, REACHABILITY_TIMEOUT);
}

}  // namespace kelmo::sync
