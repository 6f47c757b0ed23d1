// Signs like the release tooling does, with a throw-away Ed25519 key pair made by libsodium for
// each test: minisign-format public keys and signatures, as Base64 of their files.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace kelmo::testing {

class MinisignSigner {
 public:
  MinisignSigner();

  // Which untrusted comment the public key's first line carries: the 55-character
  // "minisign public key 0123456789ABCDEF" of current key generators, or the 56-character form
  // with a colon after "key".
  enum class Comment { WithoutColon, WithColon };
  std::string public_key_base64(Comment comment = Comment::WithoutColon) const;

  // The signature file of `content`. `algorithm` "ED" signs its BLAKE2b-512 hash, "Ed" (legacy)
  // the content itself.
  std::string sign_base64(std::string_view content, std::string_view trusted_comment = "test",
                          std::string_view algorithm = "ED") const;

  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> public_key{};

 private:
  std::array<std::uint8_t, 64> secret_key_{};
};

}  // namespace kelmo::testing
