// Opening below a folder without links, through the system's resolver and through the
// component-by-component fallback, on one small tree.
#include "files/open_beneath.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace kelmo::files {
namespace {

namespace fs = std::filesystem;

// The loop ends at end of file and also on an error, giving what was read so far; on a FIFO
// without a writer the first read returns 0, hence "".
std::string read_all(int fd) {
  std::string bytes;
  char buffer[64];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) bytes.append(buffer, n);
  return bytes;
}

TEST(OpenBeneath, OpensOnlyWhatLiesBelowWithoutLinksEitherWay) {
  testing::TempDir dir;
  const fs::path root = dir / "root";
  fs::create_directories(root / "a" / "b");
  fs::create_directories(dir / "outside");
  std::ofstream(root / "top.txt") << "top";
  std::ofstream(root / "a" / "b" / "deep.txt") << "deep";
  std::ofstream(dir / "outside" / "secret.txt") << "secret";
  fs::create_symlink(dir / "outside" / "secret.txt", root / "file-link");
  fs::create_symlink("top.txt", root / "inner-link");  // even one that stays inside
  fs::create_directory_symlink(dir / "outside", root / "folder-link");
  // This link stands in the middle of a path and stays inside the root, so containment alone would
  // not refuse it.
  fs::create_directory_symlink("b", root / "a" / "b-link");
  ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0600), 0);

  struct Case {
    std::string path;
    std::string bytes;  // read from the opened file
    int error;          // or the errno of the refusal
  };
  // A link on the path, last or in the middle, gives ELOOP wherever it points, and a path that
  // climbs out gives EXDEV: `a/../../outside` goes one folder down and two up.
  const std::vector<Case> cases = {
      {"top.txt", "top", 0},
      {"a/b/deep.txt", "deep", 0},
      {"a//b/./deep.txt", "deep", 0},
      {"fifo", "", 0},  // opened without waiting for a writer; the caller checks the kind
      {"file-link", "", ELOOP},
      {"inner-link", "", ELOOP},
      {"folder-link/secret.txt", "", ELOOP},
      {"a/b-link/deep.txt", "", ELOOP},
      {"../outside/secret.txt", "", EXDEV},
      {"a/../../outside/secret.txt", "", EXDEV},
      {"missing.txt", "", ENOENT},
      {"top.txt/x", "", ENOTDIR},
  };
  const int folder = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  // The two functions must agree on every case, down to the errno, so that a caller cannot tell
  // which one ran.
  for (auto open : {&open_beneath, &open_beneath_by_components}) {
    const char* how = open == &open_beneath ? "system resolver" : "by components";
    for (const auto& c : cases) {
      // Without O_NONBLOCK the FIFO would block the open until a writer came.
      auto file = open(folder, c.path, O_RDONLY | O_NONBLOCK);
      if (c.error != 0) {
        EXPECT_FALSE(file) << how << ": " << c.path;
        // `error` may be read only when there is no value, so a wrongly opened file is reported
        // above and not asked for one.
        if (!file) {
          EXPECT_EQ(file.error(), c.error) << how << ": " << c.path;
        }
        continue;
      }
      // This is an ASSERT because the next line uses the opened file.
      ASSERT_TRUE(file) << how << ": " << c.path << ": " << std::strerror(file.error());
      EXPECT_EQ(read_all(file->get()), c.bytes) << how << ": " << c.path;
    }
  }
  ::close(folder);
}

}  // namespace
}  // namespace kelmo::files
