// The window backend lives in a module next to the executable that only a window start loads:
// a headless run maps none of the window system's libraries, and a window start that cannot
// have its module stops with a text that says which file is missing.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "support/program.h"
#include "support/temp_dir.h"

namespace kelmo {
namespace {

using testing::ProgramRun;
using testing::TempDir;

const std::filesystem::path kModule =
    std::filesystem::path(KELMO_BINARY).parent_path() / "kelmo-desktop-window.so";

// A window start with no display: environment of its own, nothing else.
ProgramRun start_window(const std::string& binary, const TempDir& home) {
  return testing::run_program(
      {binary}, "",
      {{"HOME", home.path().string()}, {"PATH", "/usr/bin:/bin"}, {"KELMO_SKIP_UPDATE_CHECK", "1"}},
      60, false);
}

TEST(WindowModule, WindowStartWithoutItsModuleOrDisplayStopsWithAClearText) {
  TempDir home;
  TempDir alone;  // a copy of the program with no module beside it
  const auto copy = alone / "kelmo-desktop";
  std::filesystem::copy_file(KELMO_BINARY, copy);
  const std::string missing =
      fmt::format("error while running Kelmo desktop app: the window module {} is missing",
                  (alone / "kelmo-desktop-window.so").string());
  const std::string no_display =
      "error while running Kelmo desktop app: no window system is available";
  struct Case {
    std::string binary;
    std::string expected;
  };
  std::vector<Case> cases{{copy.string(), missing}};
  // A build without the window backend has no module to load next to the program either.
  if (std::filesystem::exists(kModule)) cases.push_back({KELMO_BINARY, no_display});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.binary);
    ProgramRun run = start_window(c.binary, home);
    EXPECT_EQ(run.exit_status, 101) << run.err;
    EXPECT_NE(run.err.find(c.expected), std::string::npos) << run.err;
  }
}

TEST(WindowModule, HeadlessRunMapsNoWindowSystemLibrary) {
  TempDir home;
  testing::RunningProgram program({KELMO_BINARY, "--headless"},
                                  testing::headless_environment(home.path()));
  program.send("{\"id\":1,\"cmd\":\"greet\",\"args\":{\"name\":\"Ada\"}}\n");
  ASSERT_TRUE(program.wait_for_output("\"id\":1", std::chrono::seconds(30)));
  const std::string maps =
      testing::read_file(fmt::format("/proc/{}/maps", static_cast<long>(program.pid())));
  ASSERT_FALSE(maps.empty());
  for (const char* library : {"kelmo-desktop-window", "libgtk-3", "libwebkit2gtk", "libgdk-3",
                              "libjavascriptcoregtk", "libgst"}) {
    EXPECT_EQ(maps.find(library), std::string::npos) << library << " is mapped";
  }
  program.close_input();
  EXPECT_EQ(program.finish(std::chrono::seconds(30)).exit_status, 0);
}

}  // namespace
}  // namespace kelmo
