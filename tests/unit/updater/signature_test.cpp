/*
 * Checks how update keys and signatures are parsed and how a file is verified against them.
 * MinisignSigner makes fresh keys and signatures, with_line damages single lines of their
 * Base64-wrapped text, and verify() runs key parsing, signature parsing and verify_file in turn.
 * The error messages are compared in full, so they also show which check refused the input. One
 * test instead parses the key from the embedded app configuration.
 */
#include "updater/signature.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "app/embedded_config.h"
#include "support/base64.h"
#include "support/minisign_signer.h"
#include "support/temp_dir.h"

namespace kelmo::updater {
namespace {

using testing::MinisignSigner;

// The content need not be a real archive, since verification here works on the bytes of the file
// alone.
std::filesystem::path write_file(const testing::TempDir& dir, const std::string& content) {
  const auto path = dir / "update.tar.gz";
  std::ofstream(path, std::ios::binary) << content;
  return path;
}

// Replaces line `index` (0-based) of a Base64-wrapped file text.
std::string with_line(const std::string& base64_text, std::size_t index, const std::string& line) {
  std::string text = *base64::decode(base64_text);
  std::size_t start = 0;
  // Each round moves start just past the next line break, so index 2 skips two lines. The line
  // must exist: a failed find gives npos, and adding 1 wraps it back to 0.
  for (std::size_t i = 0; i < index; ++i) start = text.find('\n', start) + 1;
  // For "a\nb\nc\n" and index 1, start is 2 and the next break is at 3, so one character is
  // replaced. A last line without a break works too, because replace cuts an overlong count at the
  // end of the text.
  text.replace(start, text.find('\n', start) - start, line);
  return base64::encode(text);
}

// Returns the first error met. A bad key hides a bad signature, and the file is only looked at
// once both texts have parsed.
Status verify(const std::string& key_text, const std::string& signature_text,
              const std::filesystem::path& file) {
  auto key = parse_public_key(key_text);
  if (!key) return std::unexpected(key.error());
  auto signature = parse_signature(signature_text);
  if (!signature) return std::unexpected(signature.error());
  return verify_file(*key, *signature, file);
}

TEST(UpdateSignature, TheConfiguredKeyReads) {
  const auto config = nlohmann::json::parse(config::embedded_file("app.json"));
  const auto text = config["plugins"]["updater"]["pubkey"].get<std::string>();
  // 152 Base64 characters stand for 112 to 114 bytes of text, so a shortened or padded
  // configuration value shows up here before parsing.
  EXPECT_EQ(text.size(), 152u);
  auto key = parse_public_key(text);
  ASSERT_TRUE(key) << key.error().message;
  EXPECT_EQ(key_id_text(key->key_id), "1A10BF834372F5C9");
}

TEST(UpdateSignature, AcceptsOnlyAWholeMatchingPrehashedSignature) {
  testing::TempDir dir;
  const std::string content = "the update archive's bytes";
  const auto file = write_file(dir, content);
  const MinisignSigner signer;
  // A second signer with its own key, for a signature that is sound in itself but made by someone
  // else.
  const MinisignSigner stranger;
  const std::string key = signer.public_key_base64();
  const std::string good = signer.sign_base64(content, "timestamp:1 file:update.tar.gz");
  // The trusted comment is covered by the global signature: changing it must be noticed.
  const std::string moved_comment = with_line(good, 2, "trusted comment: timestamp:2");

  struct Case {
    const char* what;
    std::string key;
    std::string signature;
    std::string error;  // empty: verifies
  };
  // Each refused case breaks one thing and keeps the rest valid, so that its own check must
  // answer. The stranger signs the right content, for example, which leaves only the key id to
  // differ. The 56-character comment is as long as the Base64 of a 42-byte key line, so length
  // alone cannot tell these two lines apart.
  const std::vector<Case> cases = {
      {"signed with the key", key, good, ""},
      {"key comment of 56 characters", signer.public_key_base64(MinisignSigner::Comment::WithColon),
       good, ""},
      {"legacy signature over the whole file", key, signer.sign_base64(content, "t", "Ed"),
       "unsupported signature algorithm: only prehashed Ed25519 signatures are accepted"},
      {"another key", key, stranger.sign_base64(content),
       "the update is signed with key " + key_id_text(stranger.key_id) +
           ", not with the configured key " + key_id_text(signer.key_id)},
      {"other content", key, signer.sign_base64("other bytes"),
       "the update's signature does not match its archive"},
      {"trusted comment changed", key, moved_comment,
       "the update's trusted comment does not match its signature"},
  };
  for (const auto& c : cases) {
    Status verified = verify(c.key, c.signature, file);
    if (c.error.empty()) {
      // The message after << is only evaluated when the check fails, so error() is not read from a
      // success.
      EXPECT_TRUE(verified) << c.what << ": " << verified.error().message;
    } else {
      ASSERT_FALSE(verified) << c.what;
      EXPECT_EQ(verified.error().message, c.error) << c.what;
    }
  }
}

TEST(UpdateSignature, ATamperedArchiveFails) {
  testing::TempDir dir;
  const MinisignSigner signer;
  const std::string signature = signer.sign_base64("original");
  // Differs from the signed text in the case of its last letter and has the same length, so
  // comparing sizes would not notice it.
  const auto file = write_file(dir, "originaL");
  Status verified = verify(signer.public_key_base64(), signature, file);
  ASSERT_FALSE(verified);
  EXPECT_EQ(verified.error().message, "the update's signature does not match its archive");
}

TEST(UpdateSignature, MalformedTextsAreRefusedWithTheirFault) {
  const MinisignSigner signer;
  const std::string key = signer.public_key_base64();
  const std::string signature = signer.sign_base64("x");
  // The results are computed while the list is built. "Ed0123456789" has 12 bytes and fails on
  // length, while "XX" plus 40 letters makes exactly 42 and so gets as far as the algorithm check.
  const std::vector<std::pair<Result<PublicKey>, std::string>> keys = {
      {parse_public_key("not base64!"), "invalid update public key: not Base64"},
      {parse_public_key(base64::encode("just one line\n")),
       "invalid update public key: expected an untrusted comment line and a key line"},
      {parse_public_key(with_line(key, 1, base64::encode("Ed0123456789"))),
       "invalid update public key: the key line has 12 bytes, not 42"},
      {parse_public_key(with_line(key, 1, base64::encode("XX" + std::string(40, 'k')))),
       "invalid update public key: not an Ed25519 key"},
  };
  for (const auto& [parsed, error] : keys) {
    ASSERT_FALSE(parsed) << error;
    EXPECT_EQ(parsed.error().message, error);
  }
  // A key text has too few lines to be a signature. The other two replace one line each, and the
  // lengths in the messages count decoded bytes, so "ED" is 2 and "short" is 5.
  const std::vector<std::pair<Result<Signature>, std::string>> signatures = {
      {parse_signature(key),
       "invalid update signature: expected an untrusted comment, a signature, a trusted comment "
       "and a global signature"},
      {parse_signature(with_line(signature, 1, base64::encode("ED"))),
       "invalid update signature: the signature line has 2 bytes, not 74"},
      {parse_signature(with_line(signature, 3, base64::encode("short"))),
       "invalid update signature: the global signature has 5 bytes, not 64"},
  };
  for (const auto& [parsed, error] : signatures) {
    ASSERT_FALSE(parsed) << error;
    EXPECT_EQ(parsed.error().message, error);
  }
}

}  // namespace
}  // namespace kelmo::updater
