#include "support/lowercase.h"

#include <unicode/ucasemap.h>
#include <unicode/utypes.h>

#include <limits>
#include <memory>

namespace kelmo {

namespace {

struct CaseMapCloser {
  void operator()(UCaseMap* map) const { ucasemap_close(map); }
};

}  // namespace

Result<std::string> to_lower_full(std::string_view text) {
  if (text.size() > static_cast<std::size_t>(std::numeric_limits<int32_t>::max() / 3)) {
    return fail("text too long to lower-case");
  }
  UErrorCode status = U_ZERO_ERROR;
  // The root locale: the language-neutral mappings, with the context rules (final sigma).
  std::unique_ptr<UCaseMap, CaseMapCloser> map(ucasemap_open("", U_FOLD_CASE_DEFAULT, &status));
  if (U_FAILURE(status)) return fail("failed to lower-case text: {}", u_errorName(status));

  const auto length = static_cast<int32_t>(text.size());
  // Lower-casing rarely grows UTF-8 text; ICU tells us the size it needs when it does.
  std::string out(text.size() + 16, '\0');
  int32_t needed = ucasemap_utf8ToLower(map.get(), out.data(), static_cast<int32_t>(out.size()),
                                        text.data(), length, &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    status = U_ZERO_ERROR;
    out.assign(static_cast<std::size_t>(needed), '\0');
    needed = ucasemap_utf8ToLower(map.get(), out.data(), needed, text.data(), length, &status);
  }
  if (U_FAILURE(status)) return fail("failed to lower-case text: {}", u_errorName(status));
  out.resize(static_cast<std::size_t>(needed));
  return out;
}

}  // namespace kelmo
