#include "sync/service.h"

#include <optional>

#include "app/states.h"
#include "support/utf8.h"

namespace kelmo::sync {

std::string health_address(std::string_view base) {
  while (base.ends_with('/')) base.remove_suffix(1);
  return std::string(base) + "/health";
}

std::string server_url_from_environment(const shell::AppHandle& app) {
  const auto& env = app.paths().environment();
  auto configured = env.getenv ? env.getenv("VITE_API_URL") : std::nullopt;
  return configured && is_valid_utf8(*configured) ? *configured : DEFAULT_SERVER_URL;
}

HealthAnswer probe_health(HttpClient& client, std::string_view base) {
  HealthAnswer answer{health_address(base), 0};
  answer.status = client.get_status(answer.address);
  return answer;
}

}  // namespace kelmo::sync
