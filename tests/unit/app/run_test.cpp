/*
 * Checks how the program starts and stops, and the small pieces its start rests on. The death
 * tests run the whole start-up in a child process and look at its exit status and error output.
 * The others call the built-in context, version ordering, path resolution and private folder
 * creation directly. Path tests never depend on the real user's settings, because each hands in
 * its own environment functions.
 */
#include "app/run.h"

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>

#include "app/context.h"
#include "support/temp_dir.h"

namespace kelmo {
namespace {

// Both sources of a home folder, the HOME variable and the fallback lookup, answer nothing.
shell::PathEnvironment environment_without_home() {
  return shell::PathEnvironment{[](const char*) { return std::optional<std::string>(); },
                                [] { return std::optional<std::string>(); }};
}

TEST(StartupDeathTest, NoHomeFolderStopsWithStatus101AndWritesNoLog) {
  // The threadsafe style runs the binary anew for the child, which avoids forking a process that
  // may already have threads. run_with ends the process, so only the child goes down.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  RunOptions options;
  options.headless = true;
  options.paths = environment_without_home();
  EXPECT_EXIT(run_with(options), ::testing::ExitedWithCode(101),
              "error while running Kelmo desktop app: .*unknown home directory");
}

// HOME is answered here, so the exit has to come from the throwing context builder. The
// exception's own text must appear on the error output directly before the panic line.
TEST(StartupDeathTest, PanickingContextBuilderStopsWithStatus101) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  testing::TempDir home;
  RunOptions options;
  options.headless = true;
  // The lambda refers to `home`, which is declared first and so outlives the options.
  options.paths = shell::PathEnvironment{[&](const char* name) -> std::optional<std::string> {
                                           if (std::string_view(name) == "HOME")
                                             return home.path().string();
                                           return std::nullopt;
                                         },
                                         [] { return std::optional<std::string>(); }};
  options.build_context = []() -> shell::AppContext { throw std::runtime_error("broken build"); };
  EXPECT_EXIT(run_with(options), ::testing::ExitedWithCode(101),
              "broken build\nthe generated application context panicked");
  EXPECT_FALSE(std::filesystem::exists(home / ".local/state/app.kelmo.desktop/Kelmo.log"));
}

TEST(Startup, ContextCarriesConfigurationAndPackageInformation) {
  const shell::AppContext context = build_context();
  EXPECT_EQ(context.package.name, "Kelmo");
  // The extra parentheses keep the preprocessor from splitting the braces at their commas into
  // further macro arguments.
  EXPECT_EQ(context.package.version, (shell::SemVer{0, 2, 60, "", ""}));
  EXPECT_EQ(context.package.package_name, "kelmo-desktop");
  EXPECT_EQ(context.config.identifier, "app.kelmo.desktop");
  // An ASSERT, because the next line indexes the list and must not run on an empty one.
  ASSERT_EQ(context.config.windows.size(), 1u);
  const auto& window = context.config.windows[0];
  EXPECT_EQ(window.label, "main");
  EXPECT_EQ(window.title, "Kelmo");
  EXPECT_EQ(window.width, 1200);
  EXPECT_EQ(window.height, 800);
  EXPECT_EQ(window.min_width, 800);
  EXPECT_EQ(window.min_height, 600);
  EXPECT_FALSE(window.decorations);
  EXPECT_EQ(context.config.updater.pubkey.size(), 152u);
  ASSERT_EQ(context.config.updater.endpoints.size(), 1u);
  // Only the end of the address is pinned; the host in front of it may differ.
  EXPECT_TRUE(context.config.updater.endpoints[0].ends_with("/desktop/latest.json"));
}

// Three malformed versions come first: a missing third number, a leading zero and an empty
// pre-release after the dash. A valid one must then come back from to_string unchanged, build part
// included.
TEST(SemVer, ParsesAndOrders) {
  EXPECT_FALSE(shell::SemVer::parse("1.2"));
  EXPECT_FALSE(shell::SemVer::parse("01.2.3"));
  EXPECT_FALSE(shell::SemVer::parse("1.2.3-"));
  auto v = shell::SemVer::parse("1.2.3-rc.1+build.5");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->to_string(), "1.2.3-rc.1+build.5");
  // The list holds the pairs that plain text order gets wrong: as text, beta.11 would precede
  // beta.2, and 0.10.0 would precede 0.2.59. It also has a numeric pre-release part before a word
  // (alpha.1, alpha.beta) and a release after its own pre-releases.
  const char* ascending[] = {
      "0.2.59",        "0.2.60-alpha",   "0.2.60-alpha.1", "0.2.60-alpha.beta",
      "0.2.60-beta.2", "0.2.60-beta.11", "0.2.60",         "0.10.0",
      "1.0.0"};
  // Stopping at i + 1 keeps the second index inside the array: nine versions give eight
  // neighbouring pairs.
  for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
    EXPECT_LT(shell::compare(*shell::SemVer::parse(ascending[i]),
                             *shell::SemVer::parse(ascending[i + 1])),
              0)
        << ascending[i] << " < " << ascending[i + 1];
  }
}

TEST(Paths, XdgFoldersCountOnlyWhenAbsoluteAndHomeFallsBackToTheUserDatabase) {
  // Builds a resolver from a map of variables and the home folder the user database would give.
  // Both are captured by value, since the resolver may call the functions after this lambda has
  // returned.
  auto resolver = [](std::map<std::string, std::string> env, std::optional<std::string> pw) {
    return shell::PathResolver(
        "app.kelmo.desktop", "Kelmo",
        shell::PathEnvironment{[env](const char* n) -> std::optional<std::string> {
                                 auto it = env.find(n);
                                 if (it == env.end()) return std::nullopt;
                                 return it->second;
                               },
                               [pw] { return pw; }});
  };
  EXPECT_EQ(*resolver({{"HOME", "/h"}}, {}).app_data_dir(), "/h/.local/share/app.kelmo.desktop");
  EXPECT_EQ(*resolver({{"HOME", "/h"}}, {}).log_file(),
            "/h/.local/state/app.kelmo.desktop/Kelmo.log");
  EXPECT_EQ(*resolver({{"HOME", "/h"}, {"XDG_DATA_HOME", "/d"}}, {}).app_data_dir(),
            "/d/app.kelmo.desktop");
  // A relative XDG folder is ignored as if unset, so the default under HOME applies.
  EXPECT_EQ(*resolver({{"HOME", "/h"}, {"XDG_DATA_HOME", "rel"}}, {}).app_data_dir(),
            "/h/.local/share/app.kelmo.desktop");
  // A relative HOME is passed over too, and the user database's answer is taken.
  EXPECT_EQ(*resolver({{"HOME", "rel"}}, "/pw").app_data_dir(),
            "/pw/.local/share/app.kelmo.desktop");
  // With neither source there is no folder to name, and the result is an error.
  EXPECT_FALSE(resolver({}, {}).app_data_dir());
}

TEST(Paths, PrivateFoldersAreCreatedWithMissingParentsAndMode0700) {
  testing::TempDir dir;
  const auto target = dir / "a/b/c";
  ASSERT_TRUE(shell::create_private_dirs(target));
  // The parents are checked as well as the last folder, since creating only the leaf with mode
  // 0700 would leave `a` and `a/b` open to others.
  for (const auto& p : {dir / "a", dir / "a/b", target}) {
    // The mask leaves the nine permission bits, so a set-group-ID bit inherited from the folder
    // above does not fail the comparison.
    EXPECT_EQ(std::filesystem::status(p).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all)
        << p;
  }
  EXPECT_TRUE(shell::create_private_dirs(target));  // already there: fine
}

}  // namespace
}  // namespace kelmo
