// The release document that the update feed serves, and the choice of this platform's update:
//
//   {"version": "0.2.61",
//    "platforms": {"linux-x86_64": {"url": "https://...tar.gz", "signature": "<Base64 of the
//                                   signature file>", "size": 12345678}}}
//
// Other keys are ignored. "size" is the archive's length in bytes: the download never writes
// more, whatever the server sends.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/result.h"

namespace kelmo::updater {

// The release document is small; anything longer is not one, and is not kept in memory.
inline constexpr std::uint64_t MAX_RELEASE_DOCUMENT_BYTES = 1024 * 1024;

struct Release {
  std::string version;  // as the feed wrote it
  std::string url;
  std::string signature;  // Base64 of the signature file
  std::uint64_t size = 0;
};

// This build's key in "platforms": "linux-" and the processor, e.g. "linux-x86_64".
std::string platform_key();

// The release the document announces when its version is newer than `current_version`, none
// when it is not. An unreadable document, version or entry of `platform` is an error; the
// archive's address must be https.
Result<std::optional<Release>> find_update(std::string_view document,
                                           std::string_view current_version,
                                           std::string_view platform);

}  // namespace kelmo::updater
