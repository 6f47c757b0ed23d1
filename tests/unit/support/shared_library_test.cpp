#include "support/shared_library.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/curl_api.h"
#include "support/platform.h"
#include "updater/archive_api.h"

namespace kelmo {
namespace {

TEST(SharedLibrary, ResolvesTheFunctionTablesOfTheLibrariesOpenedWhenNeeded) {
  auto curl = load_curl_api(platform::curl_library());
  ASSERT_TRUE(curl) << curl.error().message;
  EXPECT_NE(curl->global_init, nullptr);
  EXPECT_NE(curl->free, nullptr);
  auto archive = updater::load_archive_api(platform::archive_library());
  ASSERT_TRUE(archive) << archive.error().message;
  EXPECT_NE(archive->read_new, nullptr);
  EXPECT_NE(archive->entry_filetype, nullptr);
  // A resolved pointer is the library's own function: it answers as the library does.
  EXPECT_STREQ(curl->easy_strerror(CURLE_OK), "No error");
}

// The loader's text, or nothing when the table loaded.
template <class T>
std::optional<std::string> load_error(const Result<T>& loaded) {
  if (loaded) return std::nullopt;
  return loaded.error().message;
}

// A library that is not there, or that lacks a function of the table, fails the load with a
// text that names the library and what is missing.
TEST(SharedLibrary, AMissingLibraryOrFunctionFailsTheLoadWithTheLoadersText) {
  using Load = std::optional<std::string> (*)(const char* soname);
  const Load curl = [](const char* soname) { return load_error(load_curl_api(soname)); };
  const Load archive = [](const char* soname) {
    return load_error(updater::load_archive_api(soname));
  };
  struct Case {
    Load load;
    const char* soname;
    std::string detail;
  };
  const Case cases[] = {
      {curl, "libkelmo-missing.so.0", "libkelmo-missing.so.0: cannot open shared object file"},
      {archive, "libkelmo-missing.so.0", "libkelmo-missing.so.0: cannot open shared object file"},
      // Each library lacks the other's functions.
      {archive, platform::curl_library(), "undefined symbol: archive_read_new"},
      {curl, platform::archive_library(), "undefined symbol: curl_global_init"},
  };
  for (const auto& c : cases) {
    const auto error = c.load(c.soname);
    ASSERT_TRUE(error) << c.soname;
    EXPECT_TRUE(error->starts_with(fmt::format("cannot load {}: ", c.soname))) << *error;
    EXPECT_NE(error->find(c.detail), std::string::npos) << *error;
  }
}

}  // namespace
}  // namespace kelmo
