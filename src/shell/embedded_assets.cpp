#include "shell/embedded_assets.h"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>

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
    std::size_t available_out = buffer.size();
    std::uint8_t* next_out = buffer.data();
    const auto result = BrotliDecoderDecompressStream(decoder.get(), &available_in, &next_in,
                                                      &available_out, &next_out, nullptr);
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

struct EmbeddedAssetProvider::Decoded {
  std::mutex mutex;
  // By the entry's place in the table; null until it was decoded.
  std::vector<std::shared_ptr<const std::vector<std::uint8_t>>> bytes;
};

EmbeddedAssetProvider::EmbeddedAssetProvider(const AssetTable& table)
    : table_(table), decoded_(std::make_unique<Decoded>()) {
  decoded_->bytes.resize(table_.entries.size());
}

EmbeddedAssetProvider::~EmbeddedAssetProvider() = default;

std::optional<std::vector<std::uint8_t>> EmbeddedAssetProvider::get(std::string_view key) const {
  if (table_.entries.empty()) return std::nullopt;
  const EmbeddedAsset* entry = find_asset(table_, key);
  if (entry == nullptr) return std::nullopt;
  const auto index = static_cast<std::size_t>(entry - table_.entries.data());
  {
    std::lock_guard lock(decoded_->mutex);
    if (const auto& kept = decoded_->bytes[index]) return *kept;
  }
  // Decoded outside the lock: two first requests of one entry may both decode it, and the
  // first to finish is kept.
  auto bytes = decode_brotli({entry->data, entry->size});
  if (!bytes) return std::nullopt;
  auto kept = std::make_shared<const std::vector<std::uint8_t>>(std::move(*bytes));
  std::lock_guard lock(decoded_->mutex);
  if (!decoded_->bytes[index]) decoded_->bytes[index] = kept;
  return *decoded_->bytes[index];
}

bool EmbeddedAssetProvider::quick_to_get(std::string_view key) const {
  if (table_.entries.empty()) return false;
  const EmbeddedAsset* entry = find_asset(table_, key);
  if (entry == nullptr) return false;
  if (entry->size <= kQuickStreamBytes) return true;
  std::lock_guard lock(decoded_->mutex);
  return decoded_->bytes[static_cast<std::size_t>(entry - table_.entries.data())] != nullptr;
}

}  // namespace kelmo::shell
