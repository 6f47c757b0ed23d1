/*
 * Serves the front end's files from the sorted table: a binary search finds the entry, and each
 * get decodes its brotli stream from the start. An absent key and a stream that does not decode
 * both come back as none. Whether a file is quick is judged from its compressed size, without
 * decoding it.
 */
#include "shell/embedded_assets.h"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <memory>

namespace kelmo::shell {

namespace {
constexpr std::size_t kWorkingBufferBytes = 4096;
// Brotli decodes at hundreds of MB/s: a stream of this size takes well under a millisecond.
constexpr std::size_t kQuickStreamBytes = 16 * 1024;
}  // namespace

const EmbeddedAsset* find_asset(const AssetTable& table, std::string_view key) {
  const auto& entries = table.entries;
  auto it = std::lower_bound(entries.begin(), entries.end(), key,
                             [](const EmbeddedAsset& e, std::string_view k) { return e.key < k; });
  // The search stops at the first key not less than `key`, which for an absent key is a different
  // entry or the end; the end is tested first because it must not be dereferenced.
  if (it == entries.end() || it->key != key) return nullptr;
  return &*it;
}

std::optional<std::vector<std::uint8_t>> decode_brotli(std::span<const unsigned char> stream) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> decoder(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!decoder) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(stream.size());
  std::array<std::uint8_t, kWorkingBufferBytes> buffer;
  std::size_t available_in = stream.size();
  const std::uint8_t* next_in = stream.data();
  for (;;) {
    // The output window starts afresh each round, while the input position carries over from the
    // round before.
    std::size_t available_out = buffer.size();
    std::uint8_t* next_out = buffer.data();
    const auto result = BrotliDecoderDecompressStream(decoder.get(), &available_in, &next_in,
                                                      &available_out, &next_out, nullptr);
    // Appended before the result is looked at, since the last bytes arrive together with success:
    // 10000 decoded bytes come as 4096, 4096 and 1808.
    out.insert(out.end(), buffer.data(), next_out);
    switch (result) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        // Bytes after the end of the stream mean the entry is not what the packer wrote.
        if (available_in != 0) return std::nullopt;
        return out;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        continue;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:  // truncated
      case BROTLI_DECODER_RESULT_ERROR:
        return std::nullopt;
    }
  }
}

std::optional<std::vector<std::uint8_t>> EmbeddedAssetProvider::get(std::string_view key) const {
  const EmbeddedAsset* entry = find_asset(table_, key);
  if (entry == nullptr) return std::nullopt;
  return decode_brotli({entry->data, entry->size});
}

bool EmbeddedAssetProvider::quick_to_get(std::string_view key) const {
  const EmbeddedAsset* entry = find_asset(table_, key);
  return entry != nullptr && entry->size <= kQuickStreamBytes;
}

}  // namespace kelmo::shell
