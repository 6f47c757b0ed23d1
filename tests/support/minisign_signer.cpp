/*
 * Makes a new libsodium key pair for each object and writes keys and signatures in minisign's text
 * layout, with the whole text wrapped once more in Base64. The constructor fills the keys and the
 * key id; both public methods then only read them, so a public key and a signature from one object
 * belong together as long as a test leaves the public fields alone.
 */
#include "support/minisign_signer.h"

#include <fmt/format.h>
#include <sodium.h>

#include <stdexcept>

#include "support/base64.h"

namespace kelmo::testing {

namespace {

std::string bytes(const std::uint8_t* data, std::size_t size) {
  return std::string(reinterpret_cast<const char*>(data), size);
}

std::string key_id_hex(const std::array<std::uint8_t, 8>& id) {
  std::string text;
  // Printed from the last byte to the first, as a little-endian number: the bytes 01 02 03 04 05
  // 06 07 08 give 0807060504030201.
  for (auto it = id.rbegin(); it != id.rend(); ++it) text += fmt::format("{:02X}", *it);
  return text;
}

std::string ed25519(const std::array<std::uint8_t, 64>& secret, std::string_view message) {
  std::array<std::uint8_t, crypto_sign_BYTES> signature{};
  crypto_sign_detached(signature.data(), nullptr,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                       secret.data());
  return bytes(signature.data(), signature.size());
}

}  // namespace

MinisignSigner::MinisignSigner() {
  if (sodium_init() < 0) throw std::runtime_error("libsodium cannot be set up");
  crypto_sign_keypair(public_key.data(), secret_key_.data());
  randombytes_buf(key_id.data(), key_id.size());
}

std::string MinisignSigner::public_key_base64(Comment comment) const {
  // 2 + 8 + 32 = 42 bytes, which Base64 turns into 56 characters without padding.
  const std::string line = base64::encode("Ed" + bytes(key_id.data(), key_id.size()) +
                                          bytes(public_key.data(), public_key.size()));
  const char* colon = comment == Comment::WithColon ? ":" : "";
  return base64::encode(fmt::format("untrusted comment: minisign public key{} {}\n{}\n", colon,
                                    key_id_hex(key_id), line));
}

std::string MinisignSigner::sign_base64(std::string_view content, std::string_view trusted_comment,
                                        std::string_view algorithm) const {
  std::string message(content);
  if (algorithm == "ED") {
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> hash{};
    crypto_generichash(hash.data(), hash.size(),
                       reinterpret_cast<const unsigned char*>(content.data()), content.size(),
                       nullptr, 0);
    message = bytes(hash.data(), hash.size());
  }
  const std::string signature = ed25519(secret_key_, message);
  // Covers the 64 raw bytes of the first signature followed by the trusted comment, so a change to
  // either one breaks it.
  const std::string global = ed25519(secret_key_, signature + std::string(trusted_comment));
  return base64::encode(fmt::format(
      "untrusted comment: signature from a test key\n{}\ntrusted comment: {}\n{}\n",
      base64::encode(std::string(algorithm) + bytes(key_id.data(), key_id.size()) + signature),
      trusted_comment, base64::encode(global)));
}

}  // namespace kelmo::testing
