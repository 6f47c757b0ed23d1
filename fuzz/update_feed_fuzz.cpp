// The release document of the update feed, as any server could send it: a result or an error
// text for any bytes, and an announced update always names an https archive.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_app.h"
#include "updater/feed.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kelmo;
  const std::string_view document(reinterpret_cast<const char*>(data), size);
  static const std::string platform = updater::platform_key();
  for (const std::string_view current : {"0.2.60", "0.0.0", "99999999999999999999.1.1"}) {
    auto found = updater::find_update(document, current, platform);
    if (!found) {
      if (found.error().message.empty()) fuzzing::fail_property("a refusal without a text");
      continue;
    }
    if (*found && !(*found)->url.starts_with("https://")) {
      fuzzing::fail_property("an update whose archive is not https: " + (*found)->url);
    }
  }
  return 0;
}
