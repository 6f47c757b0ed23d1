#include "sync/connectivity.h"

#include <string_view>

#include "log/log.h"
#include "support/http_client.h"
#include "support/utf8.h"
#include "sync/service.h"

namespace kelmo::sync {

namespace {

constexpr std::string_view kLogTarget = "kelmo_desktop_lib::commands::connectivity";

}  // namespace

Status set_server_url(ServerUrlState& state, const std::string& server_url) {
  const std::string trimmed(trim_white_space(server_url));
  if (trimmed.empty()) return fail("server_url cannot be empty");
  const bool stored = state.url->try_with_lock([&](std::string& url) {
    LOG_INFO("connectivity: server URL set to {}", trimmed);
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
  const HealthAnswer answer = probe_health(*client, server_url);
  if (!answer.status) {
    LOG_WARN("connectivity: request to {} failed: {}", answer.address, answer.status.error());
  } else if (!answer.reachable()) {
    LOG_WARN("connectivity: {} returned HTTP {}", answer.address, http_status_text(*answer.status));
  }
  return answer.reachable();
}

Result<bool> check_server_reachable(const std::string& server_url) {
  return check_server_reachable_within(server_url, REACHABILITY_TIMEOUT);
}

}  // namespace kelmo::sync
