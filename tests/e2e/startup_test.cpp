// Start-up of the headless program: the set-up hook's stops and its update-check switch, seen
// from outside as a user or a script would see them.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "support/program.h"
#include "support/temp_dir.h"

namespace kelmo {
namespace {

using testing::ProgramRun;
using testing::TempDir;

// Most tests here build a throw-away home, sometimes plant an obstacle in its data folder, run the
// program once to its end and judge it by exit status, log text, events and the files left behind.
// The data folder lies under that home because the run is given it as HOME, so no test touches
// another's files. The process name test instead keeps its program running while it looks at it.
std::filesystem::path data_dir(const TempDir& home) {
  return home / ".local/share/app.kelmo.desktop";
}

ProgramRun start(const TempDir& home, std::map<std::string, std::string> extra = {}) {
  std::map<std::string, std::string> env = {{"HOME", home.path().string()},
                                            {"PATH", "/usr/bin:/bin"}};
  // merge keeps the entries already present, so an extra HOME or PATH is ignored and only new
  // names are added.
  env.merge(extra);
  return testing::run_program({KELMO_BINARY, "--headless"}, "", env, 60, false);
}

std::size_t count(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  // The search resumes one character after each match, so overlaps count too: "aa" in "aaa" is
  // found at 0 and 1 and gives 2.
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

constexpr const char* kUpToDateEvent =
    R"({"event":"update-status","payload":{"phase":"upToDate"}})";
constexpr const char* kSkipRecord =
    "[kelmo_desktop_lib::updater][INFO] updater: startup check skipped (dev build or "
    "KELMO_SKIP_UPDATE_CHECK)";

TEST(Startup, SkipFlagWithAnyValueReportsUpToDateOnce) {
  // The empty value shows that the variable's presence counts, not its content.
  for (const std::string value : {"", "1"}) {
    TempDir home;
    ProgramRun run = start(home, {{"KELMO_SKIP_UPDATE_CHECK", value}});
    ASSERT_EQ(run.exit_status, 0) << run.err;
    EXPECT_EQ(count(run.out, kUpToDateEvent), 1u) << run.out;
    EXPECT_EQ(count(run.err, kSkipRecord), 1u) << run.err;

    struct stat info {};
    ASSERT_EQ(::stat(data_dir(home).c_str(), &info), 0);
    // The mask drops the file type bits, leaving the permissions: full access for the owner and
    // none for group or others.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_TRUE(std::filesystem::is_directory(data_dir(home) / "files" / "pending"));
    EXPECT_TRUE(std::filesystem::is_regular_file(data_dir(home) / "kelmo.db"));
    EXPECT_NE(run.err.find("db: applied schema migration v4"), std::string::npos);
  }
}

TEST(Startup, WithoutTheSkipFlagTheCheckIsNotSkipped) {
  TempDir home;
  // A feed address where nothing listens keeps the check off the network.
  ProgramRun run = start(home, {{"KELMO_UPDATE_ENDPOINT", "https://127.0.0.1:9/latest.json"}});
  // A check that cannot reach its feed must not turn into a failed run.
  ASSERT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(count(run.err, kSkipRecord), 0u) << run.err;
}

TEST(Startup, FileCacheFolderThatCannotBeMadeStopsBeforeTheDatabase) {
  TempDir home;
  std::filesystem::create_directories(data_dir(home));
  // The temporary stream closes at the end of this statement, so the file is on disk before the
  // program starts. The data folder must exist first, or the stream could not create it.
  std::ofstream(data_dir(home) / "files") << "a file where the folder should be";
  ProgramRun run = start(home, {{"KELMO_SKIP_UPDATE_CHECK", ""}});
  EXPECT_EQ(run.exit_status, 101);
  EXPECT_NE(run.err.find("failed to create file cache directories: "), std::string::npos)
      << run.err;
  // No database file shows that the cache folders are made before the database is opened.
  EXPECT_FALSE(std::filesystem::exists(data_dir(home) / "kelmo.db"));
  EXPECT_EQ(count(run.out, "update-status"), 0u);
}

TEST(Startup, DatabaseThatCannotBeOpenedStops) {
  TempDir home;
  std::filesystem::create_directories(data_dir(home));
  std::ofstream(data_dir(home) / "kelmo.db")
      << "not a database, but long enough that SQLite reads its header and refuses it";
  ProgramRun run = start(home, {{"KELMO_SKIP_UPDATE_CHECK", ""}});
  EXPECT_EQ(run.exit_status, 101);
  EXPECT_NE(run.err.find("failed to initialize local SQLite database: file is not a database"),
            std::string::npos)
      << run.err;
  EXPECT_EQ(count(run.out, "update-status"), 0u);
}

// ps, pgrep and a service manager find the program by the name of its process, which must stay
// the executable's while it serves.
TEST(ProcessName, TheRunningProgramKeepsItsName) {
  TempDir home;
  testing::RunningProgram program({KELMO_BINARY, "--headless"},
                                  testing::headless_environment(home.path()));
  program.send(R"({"id":1,"cmd":"greet","args":{"name":"Ada"}})"
               "\n");
  // Once the answer is in (after the start-up's events), the program is up and serving.
  const bool answered = program.wait_for_output("Hello, Ada!", std::chrono::seconds(60));
  // The name must be read before the input closes, since the /proc entry goes away with the
  // process. It has 13 characters, within the 15 that Linux keeps.
  const std::string comm = testing::read_file("/proc/" + std::to_string(program.pid()) + "/comm");
  program.close_input();
  const auto ended = program.finish(std::chrono::seconds(60));
  EXPECT_TRUE(answered) << ended.out;
  EXPECT_EQ(comm, "kelmo-desktop\n");
  EXPECT_EQ(ended.exit_status, 0) << ended.err;
}

}  // namespace
}  // namespace kelmo
