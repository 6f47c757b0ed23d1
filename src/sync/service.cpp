#include "sync/service.h"

#include <optional>

#include "log/log.h"
#include "support/url_text.h"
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

HealthProbe probe_health(HttpClient& client, std::string_view base) {
  // Records name the address as formed from the text given, whatever the request made of it:
  // that is the text the user typed or configured, and the one to look for in the log.
  HealthProbe probe{log::escape_controls(health_address(base)), 0};
  // The address is read before its trailing '/' go: "http://" alone must fail for want of a
  // host, not become "http:/health", whose host would be "health".
  auto normalized = normalize_http_url(base);
  if (!normalized) {
    probe.status = std::unexpected(std::move(normalized.error()));
  } else {
    probe.status = client.get_status(health_address(*normalized));
  }
  return probe;
}

}  // namespace kelmo::sync
