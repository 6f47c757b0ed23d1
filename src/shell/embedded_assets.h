// The embedded front end: a constant table of brotli-compressed files that the build packs from
// the front-end folder (tools/pack_assets.cpp), and the asset provider over it.
//
// Thread-safety: the table is constant data and the provider keeps nothing, so it may be used
// from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "shell/app_context.h"

namespace kelmo::shell {

// One file: its path with a leading "/" and its brotli stream.
struct EmbeddedAsset {
  std::string_view key;
  const unsigned char* data;
  std::size_t size;
};

struct AssetTable {
  // Sorted by key in byte order, keys unique: looked up by binary search.
  std::span<const EmbeddedAsset> entries;
  // "'sha256-<base64>'" of every script under /assets/: what a content security policy would
  // allow. The window sets no policy, so nothing reads them.
  std::span<const std::string_view> script_hashes;
};

// The entry stored under exactly `key`, or null.
const EmbeddedAsset* find_asset(const AssetTable& table, std::string_view key);

// The decoded bytes of one brotli stream; none when the stream does not decode.
std::optional<std::vector<std::uint8_t>> decode_brotli(std::span<const unsigned char> stream);

// Every get decodes its entry afresh and nothing decoded is kept: the whole front end decodes
// to many times its stream size, which a long-running window should not hold for its life.
class EmbeddedAssetProvider final : public AssetProvider {
 public:
  explicit EmbeddedAssetProvider(const AssetTable& table) : table_(table) {}

  // An entry whose stream does not decode counts as missing.
  std::optional<std::vector<std::uint8_t>> get(std::string_view key) const override;
  // Small enough to decode in a fraction of a millisecond.
  bool quick_to_get(std::string_view key) const override;

 private:
  AssetTable table_;
};

}  // namespace kelmo::shell
