#include "support/lowercase.h"

#include <unicode/ucasemap.h>
#include <unicode/utypes.h>
#include <unicode/uversion.h>

#include <limits>
#include <memory>

#include "support/platform.h"
#include "support/shared_library.h"

namespace kelmo {

namespace {

// ICU is opened on the first lower-casing (a search, a cached file's extension), not linked: a
// start never pays for loading and relocating it. Its functions carry its version in their
// names (ucasemap_open_72): the headers' renaming macros give the names to look up.
#define KELMO_ICU_NAME(name) KELMO_ICU_NAME_TEXT(name)
#define KELMO_ICU_NAME_TEXT(name) #name

struct IcuApi {
  decltype(&::ucasemap_open) open = nullptr;
  decltype(&::ucasemap_close) close = nullptr;
  decltype(&::ucasemap_utf8ToLower) utf8_to_lower = nullptr;
  decltype(&::u_errorName) error_name = nullptr;
};

Result<const IcuApi*> icu() {
  static const Result<IcuApi> loaded = load_function_table<IcuApi>(
      platform::icu_common_library(), [](const SharedLibrary& library, IcuApi& api) -> Status {
        Status resolved = library.resolve(KELMO_ICU_NAME(ucasemap_open), api.open);
        if (resolved) resolved = library.resolve(KELMO_ICU_NAME(ucasemap_close), api.close);
        if (resolved) {
          resolved = library.resolve(KELMO_ICU_NAME(ucasemap_utf8ToLower), api.utf8_to_lower);
        }
        if (resolved) resolved = library.resolve(KELMO_ICU_NAME(u_errorName), api.error_name);
        return resolved;
      });
  if (!loaded) return std::unexpected(loaded.error());
  return &*loaded;
}

}  // namespace

Result<std::string> to_lower_full(std::string_view text) {
  if (text.size() > static_cast<std::size_t>(std::numeric_limits<int32_t>::max() / 3)) {
    return fail("text too long to lower-case");
  }
  auto loaded = icu();
  if (!loaded) return fail("failed to lower-case text: {}", loaded.error());
  const IcuApi& api = **loaded;
  UErrorCode status = U_ZERO_ERROR;
  // The root locale: the language-neutral mappings, with the context rules (final sigma).
  std::unique_ptr<UCaseMap, decltype(api.close)> map(api.open("", U_FOLD_CASE_DEFAULT, &status),
                                                     api.close);
  if (U_FAILURE(status)) return fail("failed to lower-case text: {}", api.error_name(status));

  const auto length = static_cast<int32_t>(text.size());
  // Lower-casing rarely grows UTF-8 text; ICU tells us the size it needs when it does.
  std::string out(text.size() + 16, '\0');
  int32_t needed = api.utf8_to_lower(map.get(), out.data(), static_cast<int32_t>(out.size()),
                                     text.data(), length, &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    status = U_ZERO_ERROR;
    out.assign(static_cast<std::size_t>(needed), '\0');
    needed = api.utf8_to_lower(map.get(), out.data(), needed, text.data(), length, &status);
  }
  if (U_FAILURE(status)) return fail("failed to lower-case text: {}", api.error_name(status));
  out.resize(static_cast<std::size_t>(needed));
  return out;
}

}  // namespace kelmo
