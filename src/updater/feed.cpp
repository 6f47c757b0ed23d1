/*
 * Turns the text of a release document into one of three answers: an error, no update, or the
 * release to download. The version is judged first and the platform's entry is read only for a
 * newer one, so a document that announces nothing new is accepted even when its entry for this
 * platform is missing or malformed.
 */
#include "updater/feed.h"

#include <nlohmann/json.hpp>

#include "json/read.h"
#include "shell/app_context.h"

namespace kelmo::updater {

// Chosen when the program is compiled, not from the machine it runs on: a 32-bit x86 build on a
// 64-bit system still asks for linux-i686.
std::string platform_key() {
#if defined(__x86_64__)
  return "linux-x86_64";
#elif defined(__aarch64__)
  return "linux-aarch64";
#elif defined(__i386__)
  return "linux-i686";
#elif defined(__arm__)
  return "linux-armv7";
#else
  return "linux-unknown";
#endif
}

namespace {

// A missing key and a value of another type give the same error; an empty text passes.
Result<std::string> text_field(const nlohmann::json& object, const char* key,
                               std::string_view where) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) {
    return fail("invalid release document: {} has no text \"{}\"", where, key);
  }
  return it->get<std::string>();
}

Result<Release> platform_release(const nlohmann::json& document, std::string_view platform,
                                 std::string version) {
  auto platforms = document.find("platforms");
  // at() below throws for a value that is not an object and for an absent key, so both are ruled
  // out here and become an ordinary error.
  if (platforms == document.end() || !platforms->is_object() || !platforms->contains(platform)) {
    return fail("release {} has no update for {}", version, platform);
  }
  const auto& entry = platforms->at(std::string(platform));
  const std::string where = fmt::format("the entry of {}", platform);
  if (!entry.is_object()) return fail("invalid release document: {} is not an object", where);
  Release release;
  release.version = std::move(version);
  auto url = text_field(entry, "url", where);
  if (!url) return std::unexpected(url.error());
  auto signature = text_field(entry, "signature", where);
  if (!signature) return std::unexpected(signature.error());
  auto size = entry.find("size");
  // The parser marks only non-negative whole numbers as unsigned: 12345678 passes, while -1, 1.5
  // and a quoted "12345678" are refused.
  if (size == entry.end() || !size->is_number_unsigned()) {
    return fail("invalid release document: {} has no byte count \"size\"", where);
  }
  // Checked here as well as by the client: an archive fetched without TLS is not downloaded.
  if (!url->starts_with("https://")) {
    return fail("refusing the update archive at {}: its address is not https", *url);
  }
  release.url = std::move(*url);
  release.signature = std::move(*signature);
  release.size = size->get<std::uint64_t>();
  return release;
}

}  // namespace

Result<std::optional<Release>> find_update(std::string_view document,
                                           std::string_view current_version,
                                           std::string_view platform) {
  // A document nested past the program's limit is as unusable as one that is not JSON.
  auto parsed = parse_stored_json(document);
  if (parsed.is_discarded() || !parsed.is_object()) {
    return fail("invalid release document: not a JSON object");
  }
  auto version = text_field(parsed, "version", "the document");
  if (!version) return std::unexpected(version.error());
  auto announced = shell::SemVer::parse(*version);
  if (!announced) return fail("invalid release document: version {} is not x.y.z", *version);
  auto current = shell::SemVer::parse(current_version);
  if (!current) return fail("the running version {} is not x.y.z", current_version);
  // Only a newer release is an update: the feed cannot take the program back to an older one.
  if (shell::compare(*announced, *current) <= 0) return std::optional<Release>();
  // Reached only for a newer version, such as 0.2.61 announced to a running 0.2.60. From here a
  // missing platform entry is an error, not "no update".
  auto release = platform_release(parsed, platform, std::move(*version));
  if (!release) return std::unexpected(release.error());
  return std::optional<Release>(std::move(*release));
}

}  // namespace kelmo::updater
