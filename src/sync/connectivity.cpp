/*
 * Keeps the service address in shared state and tests whether a service answers. An address is
 * stored with Unicode white space trimmed off both ends, and refused when nothing is left. The
 * reachability check takes its address as an argument, not from that state, and turns a failed
 * client build, a failed request or a non-2xx answer into a log line and false.
 */
#include "sync/connectivity.h"

#include <cstdint>
#include <string_view>

#include "log/log.h"
#include "support/http_client.h"
#include "support/white_space.h"
#include "sync/service.h"

namespace kelmo::sync {

namespace {

constexpr std::string_view kLogTarget = "kelmo_desktop_lib::commands::connectivity";

bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// The code point of the UTF-8 sequence text[at, at + length).
std::uint32_t decode(std::string_view text, std::size_t at, std::size_t length) {
  const auto lead = static_cast<unsigned char>(text[at]);
  if (length == 1) return lead;
  // The mask keeps the lead byte's own value bits. For E3 80 80 (length 3) it is 0x0F, leaving 3,
  // and two six-bit shifts then give 0x3000, the ideographic space.
  std::uint32_t c = lead & (0xFFu >> (length + 1));
  for (std::size_t i = 1; i < length; ++i) {
    c = (c << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3Fu);
  }
  return c;
}

std::size_t sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  return 4;
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const std::size_t length = sequence_length(static_cast<unsigned char>(text[begin]));
    // A sequence cut off by the end of the text stops the trim here, before decode would read past
    // that end.
    if (begin + length > text.size() || !is_white_space(decode(text, begin, length))) break;
    begin += length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Steps back over continuation bytes towards the lead byte, so that a multi-byte space is
    // judged and cut whole.
    std::size_t start = end - 1;
    while (start > begin && is_continuation(static_cast<unsigned char>(text[start]))) --start;
    if (!is_white_space(decode(text, start, end - start))) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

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
  auto client = http::Client::build(limit);
  if (!client) {
    LOG_ERROR("connectivity: failed to build HTTP client: {}", client.error());
    return false;
  }
  const auto health = probe_health(*client, server_url);
  if (!health.status) {
    LOG_WARN("connectivity: request to {} failed: {}", health.shown_address, health.status.error());
    return false;
  }
  // An answer alone is not enough: 204 passes, while 304 and 503 answer false.
  if (*health.status < 200 || *health.status > 299) {
    LOG_WARN("connectivity: {} returned HTTP {}", health.shown_address,
             http::status_text(*health.status));
    return false;
  }
  return true;
}

Result<bool> check_server_reachable(const std::string& server_url) {
  return check_server_reachable_within(server_url, REACHABILITY_TIMEOUT);
}

}  // namespace kelmo::sync
