/*
 * Installs small archives made in the test into a real folder on disk and reads the result back.
 * The tests build an InstalledProgram, write an archive beside its folder, open an
 * UpdateWorkFolder for that installation and hand all three to install_update. A good archive must
 * replace the folder as a whole, while a refused one must leave the old program in place and give
 * a fixed error text. Where leftovers are checked, the work folder object has to be destroyed
 * first.
 */
#include "updater/install.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/program.h"
#include "support/tar_gz.h"
#include "support/temp_dir.h"

namespace kelmo::updater {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TarEntry;

// The temporary stream closes at the end of the statement, so the content is flushed before the
// caller reads the file. Binary mode keeps archive bytes from being changed by line-end
// translation.
void write(const fs::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

// An installed program folder "Kelmo" holding its executable, inside a fresh parent folder.
struct InstalledProgram {
  // Must stay declared before installation, whose initializer uses it. Members are also destroyed
  // in reverse order, so the folder on disk outlives the paths into it.
  testing::TempDir parent;
  Installation installation{parent / "Kelmo", "kelmo-desktop"};
  InstalledProgram() {
    fs::create_directory(installation.folder);
    write(installation.folder / "kelmo-desktop", "old program");
    fs::permissions(installation.folder / "kelmo-desktop", fs::perms::owner_all);
    // None of the archives holds this name, so its presence afterwards tells whether the old
    // folder survived or was replaced.
    write(installation.folder / "old-only.txt", "old");
  }
  // The archive lies beside the installation, not in it, so swapping the folder cannot touch it. A
  // second call overwrites the first archive.
  fs::path archive(const std::vector<TarEntry>& entries) const {
    const auto path = parent / "update.tar.gz";
    write(path, testing::tar_gz(entries));
    return path;
  }
  // What the parent folder holds besides the archive: only the installation once an update is
  // done, whether it succeeded or not.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(parent.path())) {
      const auto name = entry.path().filename().string();
      if (name != "Kelmo" && name != "update.tar.gz") names.push_back(name);
    }
    return names;
  }
};

// Holds one entry of each kind that must be accepted. The symlink target "../kelmo-desktop" is
// read from share/, so it climbs only to the top of the folder and stays inside. The hard link
// target "share/notes.txt" instead counts from the top of the archive.
const std::vector<TarEntry> kGoodUpdate = {
    testing::folder("./"),
    testing::file("./kelmo-desktop", "new program", 0755),
    testing::folder("./share/"),
    testing::file("./share/notes.txt", "notes"),
    testing::symlink("./share/current", "notes.txt"),
    testing::symlink("./share/up", "../kelmo-desktop"),
    testing::hardlink("./same-notes.txt", "share/notes.txt"),
};

TEST(InstallUpdate, SwapsTheExtractedFolderInAndRemovesTheOldOne) {
  InstalledProgram program;
  const auto archive = program.archive(kGoodUpdate);
  {
    // The inner braces end the life of work before leftovers() runs, so anything it still held in
    // the parent folder must be gone by then.
    auto work = UpdateWorkFolder::create(program.installation);
    ASSERT_TRUE(work) << work.error().message;
    Status installed = install_update(archive, *work, program.installation);
    ASSERT_TRUE(installed) << installed.error().message;
  }
  const auto& folder = program.installation.folder;
  EXPECT_EQ(read_file(folder / "kelmo-desktop"), "new program");
  EXPECT_NE(fs::status(folder / "kelmo-desktop").permissions() & fs::perms::owner_exec,
            fs::perms::none);
  // Reading through the symlink gives the text of share/notes.txt, which shows that the link
  // resolves in the final place of the folder.
  EXPECT_EQ(read_file(folder / "share/current"), "notes");
  EXPECT_EQ(fs::read_symlink(folder / "share/up"), "../kelmo-desktop");
  EXPECT_EQ(read_file(folder / "same-notes.txt"), "notes");
  // Extracting over the old folder would have kept this file, so its absence proves a swap and not
  // a merge.
  EXPECT_FALSE(fs::exists(folder / "old-only.txt"));
  EXPECT_TRUE(program.leftovers().empty());
}

TEST(InstallUpdate, RefusesHostileOrIncompleteArchivesAndKeepsTheInstallation) {
  struct Case {
    const char* what;
    std::vector<TarEntry> entries;
    std::string error;
  };
  // A valid executable goes into the path, link and fifo cases, so that they are refused for the
  // odd entry and not for a missing program.
  const TarEntry program_file = testing::file("kelmo-desktop", "new program", 0755);
  const std::vector<Case> cases = {
      {"absolute path",
       {program_file, testing::file("/tmp/kelmo-evil", "x")},
       "the update archive holds an absolute path: /tmp/kelmo-evil"},
      {"dot-dot path",
       {program_file, testing::file("share/../../evil", "x")},
       "the update archive holds a path with \"..\": share/../../evil"},
      {"link out of the folder",
       {testing::symlink("escape", "../../etc"), program_file},
       "the update archive links escape to a place outside it: ../../etc"},
      {"absolute link",
       {testing::symlink("share/passwd", "/etc/passwd"), program_file},
       "the update archive links share/passwd to a place outside it: /etc/passwd"},
      {"hard link out of the folder",
       {program_file, testing::hardlink("h", "../x")},
       "the update archive holds a hard link with \"..\": ../x"},
      {"fifo",
       {program_file, testing::fifo("pipe")},
       "the update archive holds pipe, which is not a file, folder or link"},
      {"no program",
       {testing::file("README", "x")},
       "the update archive holds no executable kelmo-desktop"},
      {"program not executable",
       {testing::file("kelmo-desktop", "x")},
       "the update archive holds no executable kelmo-desktop"},
  };
  for (const auto& c : cases) {
    // A fresh installation for each case keeps the damage of one failing case out of the next.
    InstalledProgram program;
    const auto archive = program.archive(c.entries);
    {
      auto work = UpdateWorkFolder::create(program.installation);
      ASSERT_TRUE(work) << work.error().message;
      Status installed = install_update(archive, *work, program.installation);
      // ASSERT ends the test here if the update went through, because error() may only be read
      // from a failed result.
      ASSERT_FALSE(installed) << c.what;
      EXPECT_EQ(installed.error().message, c.error) << c.what;
    }
    EXPECT_EQ(read_file(program.installation.folder / "kelmo-desktop"), "old program") << c.what;
    EXPECT_TRUE(fs::exists(program.installation.folder / "old-only.txt")) << c.what;
    EXPECT_TRUE(program.leftovers().empty()) << c.what;
    // This path lies outside the temporary parent folder, where leftovers() would not see it.
    EXPECT_FALSE(fs::exists("/tmp/kelmo-evil")) << c.what;
  }
}

TEST(InstallUpdate, AnArchiveThatIsNotATarGzIsRefused) {
  InstalledProgram program;
  const auto archive = program.parent / "update.tar.gz";
  write(archive, "plain text, not gzip");
  auto work = UpdateWorkFolder::create(program.installation);
  ASSERT_TRUE(work);
  Status installed = install_update(archive, *work, program.installation);
  ASSERT_FALSE(installed);
  // Only the start of the message is fixed; the rest is printed if the check fails.
  EXPECT_TRUE(installed.error().message.starts_with("cannot open the update archive: "))
      << installed.error().message;
  EXPECT_EQ(read_file(program.installation.folder / "kelmo-desktop"), "old program");
}

}  // namespace
}  // namespace kelmo::updater
