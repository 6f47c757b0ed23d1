#include "support/platform.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>

#include "support/program.h"
#include "support/temp_dir.h"

namespace kelmo::platform {
namespace {

// Runs rerun in a child process and answers the child's exit status.
int rerun_in_child(const std::string& target, const std::vector<std::string>& args) {
  const pid_t pid = fork();
  if (pid == 0) {
    // A descriptor the new run must not inherit, as a listening socket of this run would be.
    const int leaked = ::open("/dev/null", O_RDONLY);
    if (leaked != 9) ::dup2(leaked, 9);
    auto failed = rerun(target, args);
    _exit(failed ? 0 : 42);  // 42: rerun came back with its error
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Once mapped, every page of the running program's code is resident: its executable mappings
// (the test program's own, here) count as many resident kilobytes as they are long.
TEST(Platform, MapsTheProgramsCodeAtOnce) {
  if (!map_program_code()) GTEST_SKIP() << "this kernel cannot map a range at once";
  const auto executable = std::filesystem::read_symlink("/proc/self/exe").string();
  std::istringstream smaps(testing::read_file("/proc/self/smaps"));
  std::string line;
  bool in_code = false;
  long code_mappings = 0;
  long size_kib = -1;
  while (std::getline(smaps, line)) {
    std::istringstream fields(line);
    std::string first, second;
    fields >> first >> second;
    if (first.find('-') != std::string::npos && second.size() == 4) {  // a mapping's first line
      std::string offset, device, inode, path;
      fields >> offset >> device >> inode >> path;
      in_code = path == executable && second[2] == 'x';
      code_mappings += in_code ? 1 : 0;
    } else if (in_code && first == "Size:") {
      size_kib = std::stol(second);
    } else if (in_code && first == "Rss:") {
      EXPECT_EQ(std::stol(second), size_kib) << "a code mapping of " << executable;
    }
  }
  EXPECT_GT(code_mappings, 0);
}

TEST(Platform, RunsTheTargetWithTheSameArgumentsAndNoInheritedDescriptors) {
  testing::TempDir dir;
  const auto out = dir / "argv";
  // The stand-in for the program writes what it was started with, and whether descriptor 9
  // came along.
  const std::string script = "printf '%s\\n' \"$0\" \"$@\" > '" + out.string() + "'; " +
                             "if [ -e /proc/$$/fd/9 ]; then echo inherited >> '" + out.string() +
                             "'; fi; exit 7";
  const std::vector<std::string> args{"/bin/sh",    "-c",        script, "kelmo-desktop",
                                      "--headless", "two words", ""};
  EXPECT_EQ(rerun_in_child("/bin/sh", args), 7);
  EXPECT_EQ(testing::read_file(out), "kelmo-desktop\n--headless\ntwo words\n\n");
}

TEST(Platform, AFailedExecComesBackWithItsError) {
  testing::TempDir dir;
  EXPECT_EQ(rerun_in_child((dir / "missing").string(), {"missing"}), 42);
  auto no_args = rerun("/bin/true", {});
  ASSERT_FALSE(no_args);
  EXPECT_EQ(no_args.error().message, "process: the program's arguments are unknown");
}

// What a run hands to the run that replaces it reaches the new run through the variable that
// names the descriptor, across the exec that closes every other descriptor.
TEST(Platform, HandedOverBytesReachTheNewRun) {
  testing::TempDir dir;
  const auto out = dir / "handed";
  const std::string script =
      "eval \"cat <&$KELMO_HANDED_OVER_INPUT_FD\" > '" + out.string() + "'; exit 7";
  const pid_t pid = fork();
  if (pid == 0) {
    auto handover = hand_over_bytes(std::string("one\ntw\0o", 9));
    if (!handover) _exit(41);
    (void)rerun("/bin/sh", {"/bin/sh", "-c", script}, *handover);
    _exit(42);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 7);
  EXPECT_EQ(testing::read_file(out), std::string("one\ntw\0o", 9));
}

// The new run takes the bytes once, and only from a file made for it: a variable that names
// standard input, another file or nothing is dropped with nothing read.
TEST(Platform, OnlyAHandoverFileIsTakenAndTheVariableGoes) {
  testing::TempDir dir;
  const std::string file = (dir / "plain").string();
  const int plain = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(plain, 0);
  ASSERT_EQ(::write(plain, "not ours\n", 9), 9);
  ::lseek(plain, 0, SEEK_SET);
  auto handover = hand_over_bytes("a line\n{\"id\":");
  ASSERT_TRUE(handover) << handover.error().message;
  struct Case {
    std::string value;
    std::string taken;
  };
  const Case cases[] = {
      {std::to_string(*handover), "a line\n{\"id\":"},
      {std::to_string(*handover), ""},  // taken once: the file is closed
      {"0", ""},
      {std::to_string(plain), ""},
      {"12x", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    ASSERT_EQ(::setenv("KELMO_HANDED_OVER_INPUT_FD", c.value.c_str(), 1), 0);
    EXPECT_EQ(take_handed_over_bytes(), c.taken);
    EXPECT_EQ(std::getenv("KELMO_HANDED_OVER_INPUT_FD"), nullptr);
  }
  char byte;
  EXPECT_EQ(::read(plain, &byte, 1), 1) << "the plain file was read";
  ::close(plain);
}

TEST(Platform, TheExecutableIsTheFileThatWasStarted) {
  remember_executable_path();
  const auto path = executable_path();
  EXPECT_TRUE(path.starts_with("/")) << path;
  EXPECT_TRUE(path.ends_with("unit_tests")) << path;
  auto now = running_executable();
  ASSERT_TRUE(now) << now.error().message;
  EXPECT_EQ(now->string(), path);
}

}  // namespace
}  // namespace kelmo::platform
