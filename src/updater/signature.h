// Update signatures in the minisign format, checked with libsodium: Ed25519 over the BLAKE2b-512
// hash of the file (the prehashed form), and a global signature over that signature and the
// trusted comment. The legacy form, Ed25519 over the whole file, is refused.
//
// Both texts come as Base64 of their files: the public key as two lines (an untrusted comment,
// then the algorithm, key id and key), the signature as four (an untrusted comment, the
// algorithm, key id and signature, the trusted comment, the global signature).
//
// Thread-safety: free functions over values; safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "support/result.h"

namespace kelmo::updater {

using KeyId = std::array<std::uint8_t, 8>;

struct PublicKey {
  KeyId key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct Signature {
  std::array<std::uint8_t, 2> algorithm{};
  KeyId key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};
};

// The key id as minisign shows it: 16 upper-case hex digits of the little-endian number.
std::string key_id_text(const KeyId& id);

Result<PublicKey> parse_public_key(std::string_view base64_text);
Result<Signature> parse_signature(std::string_view base64_text);

// Checks, in this order: the algorithm is the prehashed one, the key ids match, the signature
// over the file's BLAKE2b-512 hash, and the global signature over the signature and the trusted
// comment. Success only when every check passes.
Status verify_file(const PublicKey& key, const Signature& signature,
                   const std::filesystem::path& file);

}  // namespace kelmo::updater
