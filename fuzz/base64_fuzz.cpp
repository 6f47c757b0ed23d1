// Base64 both ways: the decoder takes only canonical text, so whatever it accepts encodes back
// to the very same text, and whatever is encoded decodes back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_app.h"
#include "support/base64.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kelmo;
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  auto decoded = base64_decode_checked(input);
  if (decoded) {
    if (base64_encode(*decoded) != input) fuzzing::fail_property("accepted text is not canonical");
  } else if (decoded.error().message.empty()) {
    fuzzing::fail_property("a refusal without a text");
  }
  if (decoded.has_value() != base64_decode(input).has_value()) {
    fuzzing::fail_property("the two decoders disagree");
  }

  auto back = base64_decode(base64_encode(input));
  if (!back || *back != input) fuzzing::fail_property("encoded bytes do not decode back");
  return 0;
}
