// The log targets that GLib's domains get. Built only with the window backend.
#include "shell/gtk/glib_log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/turkish_locale.h"

namespace kelmo::shell::gtk {
namespace {

// Under tr_TR, <cctype> keeps the 'I' of "GIO" a capital.
TEST(GlibLogTarget, IsTheDomainLowerCasedWithItsDashesAsPathsInAnyLocale) {
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"GLib-GIO", "glib::gio"},
      {"Gtk", "gtk"},
      {"WebKit-UI", "webkit::ui"},
      {"GLib-GObject", "glib::gobject"},
      {"", "glib"},
      {nullptr, "glib"},
      {"\xc4\xb0" "I", "\xc4\xb0i"},
  };
  auto check = [&cases](const char* where) {
    for (const auto& [domain, target] : cases) {
      EXPECT_EQ(glib_log_target(domain), target) << where << ": " << (domain ? domain : "null");
    }
  };
  check("C locale");
  testing::TurkishLocale turkish;
  if (!turkish.active()) GTEST_SKIP() << testing::TurkishLocale::kMissing;
  check("tr_TR.UTF-8");
}

}  // namespace
}  // namespace kelmo::shell::gtk
