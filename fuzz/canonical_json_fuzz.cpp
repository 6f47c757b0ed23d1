// The checking pass and the canonical writer against nlohmann: any bytes are accepted by
// valid_json and canonical_json exactly when nlohmann's parser accepts them within the same
// nesting limit, and the canonical text is the value nlohmann reads, written sorted and compact.
// Our float form differs from nlohmann's ("3.0" for 3.0 as nlohmann writes it, "1e16" for
// "1e+16"), so a value holding a float is compared as a value and through nlohmann's own
// writing of both; one without a float must be nlohmann's text byte for byte.
//
// Text accepted within the program's limit is also written by the writer of checked text, which
// must write the same canonical text.
//
// Input: JSON text, checked once with the program's limit and once with a limit of two levels.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_app.h"
#include "json/read.h"
#include "json/write.h"

namespace {

using namespace kelmo;
using json = nlohmann::json;

// Levels of arrays and objects as the checking pass counts them: `1` has none, `[]` one. An
// explicit stack, since the value may be nested as deep as the input is long.
std::size_t depth_of(const json& value) {
  std::size_t deepest = 0;
  std::vector<std::pair<const json*, std::size_t>> pending{{&value, 0}};
  while (!pending.empty()) {
    const auto [node, above] = pending.back();
    pending.pop_back();
    if (!node->is_structured()) continue;
    const std::size_t level = above + 1;
    if (level > deepest) deepest = level;
    for (const auto& child : *node) pending.emplace_back(&child, level);
  }
  return deepest;
}

bool holds_float(const json& value) {
  std::vector<const json*> pending{&value};
  while (!pending.empty()) {
    const json* node = pending.back();
    pending.pop_back();
    if (node->is_number_float()) return true;
    if (node->is_structured()) {
      for (const auto& child : *node) pending.push_back(&child);
    }
  }
  return false;
}

// nlohmann's verdict: the value, or discarded. nlohmann takes a NUL byte for the end of its
// input, so text holding one is refused here as the program refuses it (no JSON text holds one).
json reference_parse(std::string_view text, std::size_t max_depth) {
  if (text.find('\0') != std::string_view::npos) return json(json::value_t::discarded);
  json value = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!value.is_discarded() && depth_of(value) > max_depth) return json(json::value_t::discarded);
  return value;
}

void check(std::string_view text, std::size_t max_depth) {
  const json reference = reference_parse(text, max_depth);
  const bool accepted = !reference.is_discarded();
  const auto canonical = canonical_json(text, max_depth);
  JsonOutline outline;
  if (canonical.has_value() != accepted || valid_json(text, max_depth) != accepted ||
      valid_json(text, max_depth, outline) != accepted) {
    fuzzing::fail_property(std::string(accepted ? "refused" : "accepted") +
                           " what nlohmann's parser " + (accepted ? "accepts" : "refuses") +
                           ": " + std::string(text));
  }
  if (!accepted) return;
  if (*canonical != to_json_text(reference)) {
    fuzzing::fail_property("canonical text " + *canonical + " is not the parsed value's " +
                           to_json_text(reference));
  }
  if (max_depth == MAX_JSON_DEPTH) {
    const auto checked = canonical_checked_json(text);
    if (!checked || *checked != *canonical) {
      fuzzing::fail_property("the writer of checked text wrote " +
                             (checked ? *checked : checked.error().message) + " for " +
                             *canonical);
    }
  }
  const std::string written = reference.dump();
  if (!holds_float(reference)) {
    if (*canonical != written) {
      fuzzing::fail_property("canonical text " + *canonical + " is not nlohmann's " + written);
    }
    return;
  }
  const json again = json::parse(*canonical, nullptr, /*allow_exceptions=*/false);
  if (again != reference || again.dump() != written) {
    fuzzing::fail_property("canonical text " + *canonical + " does not read as " + written);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check(text, MAX_JSON_DEPTH);
  check(text, 2);
  return 0;
}
