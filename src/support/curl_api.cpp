/*
 * Fills the table from the header's function list, passing the prefix its members drop.
 */
#include "support/curl_api.h"

#include "support/shared_library.h"

namespace kelmo {

Result<CurlApi> load_curl_api(const char* soname) {
  return KELMO_LOAD_FUNCTION_TABLE(CurlApi, KELMO_CURL_FUNCTIONS, "curl_", soname);
}

}  // namespace kelmo
