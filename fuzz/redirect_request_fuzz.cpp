// The sign-in listener's parser over whatever a browser (or anything else) sends to the
// loopback port: it gives a result for any bytes, and that result is valid UTF-8 that the
// front end's answer can carry.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>

#include "fuzz_app.h"
#include "oauth/redirect_request.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kelmo;
  const std::string_view request(reinterpret_cast<const char*>(data), size);
  const auto result = oauth::parse_redirect_request(request);
  for (const auto* value : {&result.code, &result.state, &result.error}) {
    if (!*value) continue;
    // The strict writer refuses text that is not UTF-8.
    try {
      (void)nlohmann::json(**value).dump();
    } catch (const nlohmann::json::exception&) {
      fuzzing::fail_property("a redirect value that is not UTF-8");
    }
  }
  (void)oauth::percent_decode_query_value(request);
  return 0;
}
