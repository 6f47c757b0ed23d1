// The program's command line as a user meets it: the usage, the version, refused arguments, and
// stops that name no path of the build machine.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/arguments.h"
#include "app/context.h"
#include "app/embedded_config.h"
#include "support/program.h"
#include "support/temp_dir.h"

namespace kelmo {
namespace {

using testing::ProgramRun;
using testing::TempDir;

// No display, so that an argument the program wrongly took for a start would stop it with 101.
ProgramRun run_with_arguments(const TempDir& home, const std::vector<std::string>& arguments) {
  std::vector<std::string> command{std::string(KELMO_BINARY)};
  command.insert(command.end(), arguments.begin(), arguments.end());
  auto env = testing::headless_environment(home.path());
  env["DISPLAY"] = testing::kUnset;
  env["WAYLAND_DISPLAY"] = testing::kUnset;
  return testing::run_program(command, "", env);
}

std::string version_line() {
  auto config = parse_config(config::embedded_file("app.json"));
  EXPECT_TRUE(config) << config.error().message;
  return config ? "kelmo-desktop " + config->version + "\n" : "";
}

TEST(CommandLine, EachArgumentGetsItsStatusAndStream) {
  const std::string usage(usage_text());
  const auto refused = [&](const char* argument) {
    return "unknown option " + std::string(argument) + "\n\n" + usage;
  };
  struct Case {
    std::vector<std::string> arguments;
    int status;
    std::string out, err;
  };
  const Case cases[] = {
      {{"--help"}, 0, usage, ""},
      {{"-h"}, 0, usage, ""},
      {{"--headless", "--help"}, 0, usage, ""},
      {{"--version"}, 0, version_line(), ""},
      {{"--bogus"}, 2, "", refused("--bogus")},
      {{"--headles"}, 2, "", refused("--headles")},
      {{"--headless", "--bogus"}, 2, "", refused("--bogus")},
      {{"--bogus", "--headless"}, 2, "", refused("--bogus")},
      // An unknown argument is refused even beside --help: a typo never passes unseen.
      {{"--help", "-x"}, 2, "", refused("-x")},
      {{"headless"}, 2, "", refused("headless")},
  };
  for (const Case& c : cases) {
    TempDir home;
    const ProgramRun run = run_with_arguments(home, c.arguments);
    const std::string label = ::testing::PrintToString(c.arguments);
    EXPECT_EQ(run.exit_status, c.status) << label << "\n" << run.err;
    EXPECT_EQ(run.out, c.out) << label;
    EXPECT_EQ(run.err, c.err) << label;
    // Answered before start-up: no data folder, no log file.
    EXPECT_TRUE(std::filesystem::is_empty(home.path())) << label;
  }
}

TEST(CommandLine, UsageNamesTheOptionsTheEnvironmentAndTheFolders) {
  const std::string usage(usage_text());
  for (const char* needle :
       {"usage: kelmo-desktop [--headless]\n", "--version", "VITE_API_URL", "KELMO_UPDATE_ENDPOINT",
        "KELMO_SKIP_UPDATE_CHECK", "app.kelmo.desktop (kelmo.db", "app.kelmo.desktop/Kelmo.log"}) {
    EXPECT_NE(usage.find(needle), std::string::npos) << needle;
  }
}

TEST(CommandLine, AStopNamesItsSourceFileRelativeToTheSourceTree) {
  // A window start with no display stops: the window module is missing or finds no window
  // system, depending on the build.
  TempDir home;
  const ProgramRun run = run_with_arguments(home, {});
  EXPECT_EQ(run.exit_status, 101);
  EXPECT_TRUE(run.err.starts_with("kelmo-desktop stopped at app/run.cpp:")) << run.err;
  EXPECT_NE(run.err.find("error while running Kelmo desktop app: "), std::string::npos) << run.err;
}

}  // namespace
}  // namespace kelmo
