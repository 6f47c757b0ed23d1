// The public key and signature texts of update archives. Half of the inputs are taken as they
// come (Base64 text); the other half are the decoded file itself, Base64-encoded here, so the
// line parsers behind the Base64 layer are reached too. A parsed signature is then checked
// against a small file, which must never pass with a key it was not made with.
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>
#include <string_view>

#include "fuzz_app.h"
#include "support/base64.h"
#include "updater/signature.h"

namespace {

const std::filesystem::path& signed_file() {
  static const auto* path = [] {
    auto* made = new std::filesystem::path(kelmo::fuzzing::sandbox().root / "archive.tar.gz");
    std::ofstream(*made, std::ios::binary) << "not really an archive";
    return made;
  }();
  return *path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kelmo;
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::string text = (data[0] & 1) != 0 ? base64_encode(rest) : std::string(rest);

  auto key = updater::parse_public_key(text);
  if (key) (void)updater::key_id_text(key->key_id);
  auto signature = updater::parse_signature(text);
  if (!signature) return 0;
  // A key of zeros signed nothing; a signature that passes with it is a forgery the parser let in.
  updater::PublicKey zero_key;
  zero_key.key_id = signature->key_id;
  if (updater::verify_file(zero_key, *signature, signed_file())) {
    fuzzing::fail_property("a signature verified against a key of zeros");
  }
  return 0;
}
