// Names, writes and the one check of stored paths that every reader and remover uses.
#include "files/storage.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace kelmo {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// The extension is whatever follows the last dot of the filename, so "archive.tar.gz" gives "gz".
// Without a dot it is "bin"; a dot at the end gives an empty extension, and "notes." for the id
// "t" becomes "t.".
TEST(CachedFileName, IsTheIdAndTheLowerCasedLastExtension) {
  struct Case {
    std::string id, filename, name;
  };
  const std::vector<Case> cases = {
      {"f1", "Photo.JPG", "f1.jpg"},
      {"a", "archive.tar.gz", "a.gz"},
      {"r", "README", "r.bin"},
      {"t", "notes.", "t."},
      {"Up", "x.ÉTÉ", "Up.été"},  // the id keeps its case; the extension follows Unicode
      {"id with space", "a b.Png", "id with space.png"},
      {"a.b", "c", "a.b.bin"},
  };
  for (const auto& c : cases) {
    auto name = files::cached_file_name(c.id, c.filename);
    // The assertion stops the test on a refusal, so the next line only dereferences a result that
    // holds a name.
    ASSERT_TRUE(name) << c.id << " " << c.filename << ": " << name.error().message;
    EXPECT_EQ(*name, c.name);
  }
}

// Either part can spoil the name. The extension runs from the last dot to the end, so "a.b/c"
// would bring in "b/c" with its separator, just as an id of "a/b" would.
TEST(CachedFileName, RefusesAnythingButOnePlainComponent) {
  struct Case {
    std::string id, filename;
  };
  // The explicit length of 5 keeps the NUL byte and the "c" after it. Built from the bare literal
  // the string would end at "a.b", which has a plain extension and tests nothing here.
  const std::vector<Case> cases = {
      {"a/b", "x.png"}, {"a\\b", "x.png"}, {"a..b", "x.png"},
      {"..", "x.png"},  {"", "x.png"},     {".", "a./x"},  // "." + "/x" would form "../x"
      {"x", "a.b/c"},   {"x", "a.b\\c"},   {"x", std::string("a.b\0c", 5)},
      {"x", "a./"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(files::cached_file_name(c.id, c.filename)) << c.id << " " << c.filename;
  }
}

// Binary mode gives the bytes exactly as stored. A file that can't be opened reads as an empty
// string.
std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  // A directory iterator gives its entries in no set order, so they are sorted before they are
  // compared with a fixed list.
  std::sort(names.begin(), names.end());
  return names;
}

TEST(WriteFileAtomically, ReplacesWholeAndLeavesNoTemporaryFile) {
  TempDir dir;
  // The write does not make the folder it is given; the next test shows that a missing one is an
  // error.
  fs::create_directory(dir / "pending");
  ASSERT_TRUE(files::write_file_atomically(dir.path(), "", "f.bin", "first, longer"));
  // Four bytes over a longer file: any tail of the first text would show if the old file were only
  // overwritten from its start. The NUL in the middle shows that the length counts, not a
  // terminator.
  ASSERT_TRUE(files::write_file_atomically(dir.path(), "", "f.bin", std::string("2\0nd", 4)));
  ASSERT_TRUE(files::write_file_atomically(dir.path(), "pending", "t.png", "upload"));
  EXPECT_EQ(read(dir / "f.bin"), std::string("2\0nd", 4));
  EXPECT_EQ(read(dir / "pending" / "t.png"), "upload");
  // The whole folder is listed, so a temporary file left behind under any name would fail the
  // comparison.
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"f.bin", "pending"}));
  EXPECT_EQ(names_in(dir / "pending"), std::vector<std::string>{"t.png"});
}

TEST(WriteFileAtomically, AFailedWriteLeavesTheOldFileAndNoOther) {
  TempDir dir;
  // The name is taken by a folder with content: the rename fails after the bytes were written.
  fs::create_directories(dir / "busy.png" / "inside");
  auto written = files::write_file_atomically(dir.path(), "", "busy.png", "bytes");
  ASSERT_FALSE(written);
  EXPECT_FALSE(written.error().message.empty());
  // Bytes were already written somewhere when the rename failed, so this also checks that the
  // failure path cleans up after itself.
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"busy.png"});
  EXPECT_TRUE(fs::is_directory(dir / "busy.png" / "inside"));

  // A missing subfolder and, below, a missing root give the system's own error text, and neither
  // is created on the way.
  auto missing = files::write_file_atomically(dir.path(), "no-such-folder", "f.bin", "bytes");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "No such file or directory");
  auto no_files_folder = files::write_file_atomically(dir / "gone", "", "f.bin", "bytes");
  ASSERT_FALSE(no_files_folder);
  EXPECT_EQ(no_files_folder.error().message, "No such file or directory");
}

// A folder reached through a link, even one that stays inside, is refused before anything is
// written; a link that holds the file's name is replaced by the file, and what it pointed at is
// left as it was.
TEST(WriteFileAtomically, FollowsNoLink) {
  TempDir dir;
  // The files folder sits one level down so that the targets of the links can stand beside it,
  // outside the folder but within the temporary one.
  const fs::path files = dir / "files";
  fs::create_directories(files / "real");
  fs::create_directories(dir / "outside" / "folder");
  std::ofstream(dir / "outside" / "secret.png") << "secret";
  fs::create_directory_symlink(dir / "outside", files / "pending");
  // The target of a relative link is resolved from the folder that holds the link, so this one
  // leads to files/real.
  fs::create_directory_symlink("real", files / "inner");
  for (const char* folder : {"pending", "inner", "real/../pending"}) {
    auto written = files::write_file_atomically(files, folder, "t.png", "upload");
    ASSERT_FALSE(written) << folder;
    // The message names the folder as it was asked for, not where the link leads: the third case
    // keeps its "real/.." in the text.
    EXPECT_EQ(
        written.error().message,
        fmt::format("the folder {} leads out of the file cache folder", (files / folder).string()));
  }
  // Both places the links lead to are listed, since a file written through a link would turn up
  // there and not under the link's name.
  EXPECT_EQ(names_in(dir / "outside"), (std::vector<std::string>{"folder", "secret.png"}));
  EXPECT_EQ(names_in(files / "real"), std::vector<std::string>{});

  fs::create_symlink(dir / "outside" / "secret.png", files / "f1.png");
  fs::create_directory_symlink(dir / "outside" / "folder", files / "f2.png");
  for (const char* name : {"f1.png", "f2.png"}) {
    ASSERT_TRUE(files::write_file_atomically(files, "", name, "mine")) << name;
    // Reading the name would also give "mine" if the bytes had gone through the link, so the link
    // itself must be seen to be gone.
    EXPECT_FALSE(fs::is_symlink(files / name)) << name;
    EXPECT_EQ(read(files / name), "mine");
  }
  EXPECT_EQ(read(dir / "outside" / "secret.png"), "secret");
  EXPECT_EQ(names_in(dir / "outside" / "folder"), std::vector<std::string>{});
}

// Removal of what a stored `local_path` names: a file or link inside the folder, nothing else.
TEST(RemoveStoredFile, RemovesOnlyAFileOrLinkInsideTheFolder) {
  TempDir dir;
  const fs::path files = dir / "files";
  fs::create_directories(files / "pending");
  std::ofstream(files / "pending" / "t1.png") << "png";
  std::ofstream(dir / "outside.txt") << "keep";
  fs::create_symlink(dir / "outside.txt", files / "pending" / "link.png");

  struct Case {
    std::string local_path;
    std::string error;  // empty: removed (or already gone)
  };
  // The cases run in order on the same folder, and the second relies on the first having removed
  // the file. An empty path names the files folder itself, hence "Is a directory". The last path
  // starts inside the folder and only then climbs out, so a look at its first component would not
  // be enough.
  const std::vector<Case> cases = {
      {"pending/t1.png", ""},
      {"pending/t1.png", ""},  // gone already: no failure
      {"pending/link.png", ""},
      {"pending", "Is a directory"},
      {"", "Is a directory"},
      {(dir / "outside.txt").string(),
       fmt::format("the stored path {} leads out of the file cache folder",
                   (dir / "outside.txt").string())},
      {"../outside.txt", "the stored path ../outside.txt leads out of the file cache folder"},
      {"pending/../../outside.txt",
       "the stored path pending/../../outside.txt leads out of the file cache folder"},
  };
  for (const auto& c : cases) {
    auto removed = files::remove_stored_file(files, c.local_path);
    // Success is turned into an empty string, so one comparison covers both the removed and the
    // refused cases.
    EXPECT_EQ(removed ? std::string() : removed.error().message, c.error) << c.local_path;
  }
  EXPECT_FALSE(fs::exists(files / "pending" / "t1.png"));
  // This asks about the link itself, where exists() would follow it to outside.txt. Only the link
  // may go; the next check shows that its target kept its content.
  EXPECT_FALSE(fs::is_symlink(files / "pending" / "link.png"));
  EXPECT_EQ(read(dir / "outside.txt"), "keep");
  EXPECT_TRUE(fs::is_directory(files / "pending"));
}

TEST(ReadStoredFile, ReadsInsideTheFolderOnly) {
  TempDir dir;
  const fs::path files = dir / "files";
  fs::create_directories(files);
  std::ofstream(files / "a.txt") << "inside";
  std::ofstream(dir / "kelmo.db") << "secret";
  EXPECT_EQ(*files::read_stored_file(files, "a.txt"), "inside");
  // The database file really exists one level up, so the refusal comes from the check of the path
  // and not from a failed open.
  EXPECT_EQ(files::read_stored_file(files, "../kelmo.db").error().message,
            "the stored path ../kelmo.db leads out of the file cache folder");
  // Unlike removal, which takes a file already gone as done, reading one is an error.
  EXPECT_EQ(files::read_stored_file(files, "gone.txt").error().message,
            "No such file or directory");
  EXPECT_EQ(files::read_stored_file(files, "").error().message, "Is a directory");
}

// The folder passed in is the parent of "files", and its own missing parents are made too. The
// second call must succeed on folders that already exist.
TEST(EnsureFileCacheDirs, MakesBothFoldersAndTakesExistingOnes) {
  TempDir dir;
  ASSERT_TRUE(files::ensure_file_cache_dirs(dir / "a" / "b"));
  ASSERT_TRUE(files::ensure_file_cache_dirs(dir / "a" / "b"));
  EXPECT_TRUE(fs::is_directory(dir / "a" / "b" / "files" / "pending"));
  std::ofstream(dir / "plain") << "x";
  // A plain file stands where the parent folder should be, so nothing can be made beneath it.
  EXPECT_FALSE(files::ensure_file_cache_dirs(dir / "plain"));
}

}  // namespace
}  // namespace kelmo
