/*
 * Decodes a public key and a detached signature and checks an archive against them. Both inputs
 * are Base64 of a small text file whose key and signature lines are Base64 again, hence two rounds
 * of decoding. Parsing checks only the form, so nothing in a Signature, its trusted comment
 * included, is proven until verify_file succeeds. That takes two checks with the same key: one
 * over the archive's hash, one over the signature joined with the trusted comment.
 */
#include "updater/signature.h"

#include <sodium.h>

#include <cstring>
#include <fstream>
#include <vector>

#include "support/base64.h"

namespace kelmo::updater {

namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
// "Ed" names Ed25519; a signature's "ED" says it signs the file's BLAKE2b-512 hash.
constexpr std::array<std::uint8_t, 2> kEd25519 = {'E', 'd'};
// Differs from the key's mark only in the case of the second letter: a key line carries "Ed" even
// when the signatures made with it carry "ED".
constexpr std::array<std::uint8_t, 2> kPrehashed = {'E', 'D'};

// The text's lines without their line feeds (and carriage returns); a final line feed ends the
// last line rather than starting an empty one.
std::vector<std::string_view> lines_of(std::string_view text) {
  // The views point into the caller's text, which must outlive them. "a\r\nb\n" gives "a" and "b",
  // "a\n\n" gives "a" and an empty line, and an empty text gives no lines.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    // Without this exit the last unterminated line would repeat forever: npos + 1 wraps to 0, and
    // nothing would be removed from the text.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// Copies exactly N bytes and does not look at the length of the source, so callers must check the
// size first. Bytes past N are ignored, which lets a field be taken from the front of a longer
// body.
template <std::size_t N>
void copy_bytes(std::array<std::uint8_t, N>& to, std::string_view from) {
  std::memcpy(to.data(), from.data(), N);
}

Result<std::string> decode_base64(std::string_view text, std::string_view what) {
  auto decoded = base64::decode(text);
  if (!decoded) return fail("invalid {}: not Base64", what);
  return std::move(*decoded);
}

Status ensure_sodium() {
  // sodium_init returns 1 when the library is already set up, so only a negative result is a
  // failure and repeated calls are fine.
  if (sodium_init() < 0) return fail("the signature library cannot be set up");
  return {};
}

}  // namespace

std::string key_id_text(const KeyId& id) {
  std::string text;
  // Prints the last byte first, as a little-endian number is written: the bytes 01 02 03 04 05 06
  // 07 08 become 0807060504030201.
  for (auto it = id.rbegin(); it != id.rend(); ++it) text += fmt::format("{:02X}", *it);
  return text;
}

Result<PublicKey> parse_public_key(std::string_view base64_text) {
  constexpr std::string_view kWhat = "update public key";
  auto text = decode_base64(base64_text, kWhat);
  if (!text) return std::unexpected(text.error());
  const auto lines = lines_of(*text);
  // The comment is not trusted and says nothing we use: key generators word it differently.
  if (lines.size() != 2 || !lines[0].starts_with(kUntrustedPrefix)) {
    return fail("invalid {}: expected an untrusted comment line and a key line", kWhat);
  }
  auto body = decode_base64(lines[1], kWhat);
  if (!body) return std::unexpected(body.error());
  PublicKey key;
  // 2 bytes of algorithm, 8 of key id and 32 of key make 42. The fixed offsets 2 and 10 below rely
  // on this test.
  if (body->size() != 2 + key.key_id.size() + key.key.size()) {
    return fail("invalid {}: the key line has {} bytes, not 42", kWhat, body->size());
  }
  if (std::memcmp(body->data(), kEd25519.data(), 2) != 0) {
    return fail("invalid {}: not an Ed25519 key", kWhat);
  }
  copy_bytes(key.key_id, std::string_view(*body).substr(2));
  copy_bytes(key.key, std::string_view(*body).substr(10));
  return key;
}

Result<Signature> parse_signature(std::string_view base64_text) {
  constexpr std::string_view kWhat = "update signature";
  auto text = decode_base64(base64_text, kWhat);
  if (!text) return std::unexpected(text.error());
  const auto lines = lines_of(*text);
  // Exactly four lines: one final line feed is fine, but a blank fifth line is refused.
  if (lines.size() != 4 || !lines[0].starts_with(kUntrustedPrefix) ||
      !lines[2].starts_with(kTrustedPrefix)) {
    return fail(
        "invalid {}: expected an untrusted comment, a signature, a trusted comment and a "
        "global signature",
        kWhat);
  }
  Signature signature;
  auto body = decode_base64(lines[1], kWhat);
  if (!body) return std::unexpected(body.error());
  // 2 + 8 + 64 = 74 bytes, laid out like the key line with the signature in place of the key.
  if (body->size() != 2 + signature.key_id.size() + signature.signature.size()) {
    return fail("invalid {}: the signature line has {} bytes, not 74", kWhat, body->size());
  }
  auto global = decode_base64(lines[3], kWhat);
  if (!global) return std::unexpected(global.error());
  if (global->size() != signature.global_signature.size()) {
    return fail("invalid {}: the global signature has {} bytes, not 64", kWhat, global->size());
  }
  copy_bytes(signature.algorithm, *body);
  copy_bytes(signature.key_id, std::string_view(*body).substr(2));
  copy_bytes(signature.signature, std::string_view(*body).substr(10));
  // Kept without its prefix, because the global signature covers only the text after it.
  signature.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
  copy_bytes(signature.global_signature, *global);
  return signature;
}

namespace {

Result<std::array<std::uint8_t, crypto_generichash_BYTES_MAX>> blake2b_512(
    const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return fail("cannot read the update archive {}", file.string());
  crypto_generichash_state state;
  // No key and the full 64 bytes of output; the same length must go to the final call.
  crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
  std::vector<char> buffer(1 << 16);
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    // The last read usually comes up short and sets the fail state, yet its bytes count: a file of
    // 100,000 bytes arrives as 65,536 and then 34,464.
    const auto got = in.gcount();
    if (got > 0) {
      crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(buffer.data()),
                                static_cast<unsigned long long>(got));
    }
  }
  // Reaching the end also sets the fail state, so only bad() tells a read error apart; ignoring it
  // would yield the hash of a partial file.
  if (in.bad()) return fail("cannot read the update archive {}", file.string());
  std::array<std::uint8_t, crypto_generichash_BYTES_MAX> hash{};
  crypto_generichash_final(&state, hash.data(), hash.size());
  return hash;
}

}  // namespace

Status verify_file(const PublicKey& key, const Signature& signature,
                   const std::filesystem::path& file) {
  if (auto ready = ensure_sodium(); !ready) return ready;
  if (signature.algorithm != kPrehashed) {
    return fail("unsupported signature algorithm: only prehashed Ed25519 signatures are accepted");
  }
  // Comparing ids first gives a clear message for a wrong key before the archive is read. A
  // matching id proves nothing by itself; the checks below do.
  if (signature.key_id != key.key_id) {
    return fail("the update is signed with key {}, not with the configured key {}",
                key_id_text(signature.key_id), key_id_text(key.key_id));
  }
  auto hash = blake2b_512(file);
  if (!hash) return std::unexpected(hash.error());
  // The signed message is the 64-byte hash, not the archive itself; 0 means that the signature
  // matches.
  if (crypto_sign_verify_detached(signature.signature.data(), hash->data(), hash->size(),
                                  key.key.data()) != 0) {
    return fail("the update's signature does not match its archive");
  }
  // The 64 raw signature bytes come first, then the comment, so a comment of 20 bytes makes a
  // message of 84. This ties the comment to this signature: one copied from another release fails.
  std::string signed_comment(signature.signature.begin(), signature.signature.end());
  signed_comment += signature.trusted_comment;
  if (crypto_sign_verify_detached(signature.global_signature.data(),
                                  reinterpret_cast<const unsigned char*>(signed_comment.data()),
                                  signed_comment.size(), key.key.data()) != 0) {
    return fail("the update's trusted comment does not match its signature");
  }
  return {};
}

}  // namespace kelmo::updater
