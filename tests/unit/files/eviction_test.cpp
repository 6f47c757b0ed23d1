// The file-cache budget, through the commands that run the eviction. Sizes are the rows'
// `size_bytes`: the files on disk are small stand-ins, since the budget counts rows.
#include "files/eviction.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "file_cache_fixture.h"
#include "support/log_capture.h"

namespace kelmo {
namespace {

using testing::LogCapture;
using Strings = std::vector<std::string>;

constexpr std::string_view kTarget = "kelmo_desktop_lib::file_cache";
constexpr std::int64_t MiB = 1048576;

// One row; a cached file unless `pending`. An empty `accessed` is NULL.
struct FileRow {
  std::string id;
  std::int64_t size = 0;
  std::string accessed = {};
  // This is the sort key only for a row without `accessed`; elsewhere the default has no effect on
  // the order.
  std::string cached = "2024-01-01 00:00:00";
  bool pending = false;
  bool on_disk = true;
};

// One run of the command: `rows` go in, then `evicted` and `freed` are checked. A `freed` of 0
// means that no INFO line is expected.
struct EvictionCase {
  std::string name;
  std::vector<FileRow> rows;
  Strings evicted;  // ids, which lose file and row
  std::int64_t freed = 0;
};

// GoogleTest finds this by argument-dependent lookup and names the case in failures; the
// instantiation gives no name generator, so the test names carry only an index.
void PrintTo(const EvictionCase& c, std::ostream* os) { *os << c.name; }

class FileRows : public testing::FileCacheTest {
 protected:
  // The insert and the later disk check both build the path here: id "t1" gives "pending/t1.png"
  // when pending and "t1.png" when not.
  std::string local_path(const FileRow& row) const {
    return row.pending ? "pending/" + row.id + ".png" : row.id + ".png";
  }
  // A failed ASSERT leaves only this method, not the calling test, which would go on without the
  // row.
  void add(const FileRow& row) {
    auto conn = db_.pool().get();
    ASSERT_TRUE(conn);
    auto done = (*conn)->execute(
        "INSERT INTO cached_files (id, local_path, filename, content_type, size_bytes, server_url,"
        "                          cached_at, last_accessed_at)"
        " VALUES (?1, ?2, 'f.png', 'image/png', ?3, ?4, ?5, ?6)",
        {row.id, local_path(row), row.size,
         row.pending ? std::string() : "https://files.example/" + row.id, row.cached,
         row.accessed.empty() ? std::optional<std::string>() : std::optional(row.accessed)});
    ASSERT_TRUE(done) << done.error().message;
    if (row.on_disk) write(files() / local_path(row), row.id);
  }
};

class FileEviction : public FileRows, public ::testing::WithParamInterface<EvictionCase> {};

TEST_P(FileEviction, RemovesLeastRecentlyUsedCachedFilesDownToTheLowWaterMark) {
  const EvictionCase& c = GetParam();
  for (const auto& row : c.rows) add(row);
  // Capture starts after the rows are in, so what is checked comes from the command.
  LogCapture logs;

  EXPECT_EQ(call("evict_file_cache"), "ok: null");

  for (const auto& row : c.rows) {
    const bool evicted = std::find(c.evicted.begin(), c.evicted.end(), row.id) != c.evicted.end();
    // Joining the count with '' makes it text, to compare with the strings that `column` returns.
    EXPECT_EQ(db_.column("SELECT count(*) || '' FROM cached_files WHERE id = '" + row.id + "'"),
              Strings{evicted ? "0" : "1"})
        << row.id;
    // A row that had no file must still have none, so only a kept row with `on_disk` expects one.
    EXPECT_EQ(std::filesystem::exists(files() / local_path(row)), row.on_disk && !evicted)
        << row.id;
  }
  Strings info;
  if (c.freed > 0)
    info.push_back(fmt::format("file_cache: evicted {} bytes of cached files", c.freed));
  EXPECT_EQ(logs.messages(kTarget, "INFO"), info);
  // A file already gone is no failure, so the run with "gone" must stay free of warnings too.
  EXPECT_EQ(logs.messages(kTarget, "WARN"), Strings{});
  EXPECT_EQ(logs.messages(kTarget, "ERROR"), Strings{});
}

// The cases fix two marks: 524288000 bytes (500 MiB) is still within the budget, and a run above
// it aims for 419430400 (400 MiB). In the second case the total is 524288001, so 104857601 must
// go, exactly the size of "a". In the fourth, 200 of 600 MiB must go: "y" gives 150 and "x", dated
// by its storing in March, brings 300, so "z" stays. In the fifth, "gone" counts its full 100 MiB
// while 0 and -5 add nothing, so "big" must go as well.
INSTANTIATE_TEST_SUITE_P(
    FileCache, FileEviction,
    ::testing::Values(
        EvictionCase{"AtTheBudgetNothingGoes", {{.id = "a", .size = 524288000}}, {}, 0},
        EvictionCase{"OneByteAboveFreesTotalMinusLowWater",
                     {{.id = "a", .size = 104857601, .accessed = "2024-01-01 00:00:00"},
                      {.id = "b", .size = 419430400, .accessed = "2024-01-02 00:00:00"}},
                     {"a"},
                     104857601},
        // 550 MiB; 150 MiB to free: 100 + 40 is still short, 100 + 40 + 30 is enough.
        EvictionCase{
            "OldestFirstUntilEnoughIsFreed",
            {{.id = "new", .size = 200 * MiB, .accessed = "2024-04-01 00:00:00"},
             {.id = "old", .size = 100 * MiB, .accessed = "2024-01-01 00:00:00"},
             {.id = "mid", .size = 30 * MiB, .accessed = "2024-03-01 00:00:00"},
             {.id = "older", .size = 40 * MiB, .accessed = "2024-02-01 00:00:00"},
             {.id = "t1", .size = 180 * MiB, .cached = "2020-01-01 00:00:00", .pending = true}},
            {"old", "older", "mid"},
            170 * MiB},
        // A row never loaded sorts by when it was stored.
        EvictionCase{"NeverLoadedSortsByCachedAt",
                     {{.id = "z", .size = 300 * MiB, .accessed = "2024-04-01 00:00:00"},
                      {.id = "x", .size = 150 * MiB, .cached = "2024-03-01 00:00:00"},
                      {.id = "y", .size = 150 * MiB, .accessed = "2024-02-01 00:00:00"}},
                     {"y", "x"},
                     300 * MiB},
        // Gone files and empty or negative sizes are removed while short, adding what they hold.
        EvictionCase{
            "GoneFilesAndEmptySizesAreRemovedSilently",
            {{.id = "gone", .size = 100 * MiB, .accessed = "2024-01-01 00:00:00", .on_disk = false},
             {.id = "empty", .size = 0, .accessed = "2024-01-02 00:00:00"},
             {.id = "negative", .size = -5, .accessed = "2024-01-03 00:00:00"},
             {.id = "big", .size = 450 * MiB, .accessed = "2024-01-04 00:00:00"}},
            {"gone", "empty", "negative", "big"},
            550 * MiB},
        // Pending uploads only count: every cached file goes and the total stays high.
        EvictionCase{"PendingUploadsAreNeverRemoved",
                     {{.id = "t1", .size = 450 * MiB, .pending = true},
                      {.id = "a", .size = 60 * MiB, .accessed = "2024-01-01 00:00:00"},
                      {.id = "b", .size = 40 * MiB, .accessed = "2024-01-02 00:00:00"}},
                     {"a", "b"},
                     100 * MiB}));

class FileEvictionRuns : public FileRows {};

TEST_F(FileEvictionRuns, AnUnremovableFileStillLosesItsRowAndAFailedDeleteStops) {
  // 600 MiB; 200 MiB to free: "dir" frees 100 and "refused" stops the run.
  add({.id = "dir", .size = 100 * MiB, .accessed = "2024-01-01 00:00:00", .on_disk = false});
  // A folder with a child at the file's path makes the removal fail, which costs a warning but not
  // the deletion of the row.
  std::filesystem::create_directories(files() / "dir.png" / "inside");
  add({.id = "refused", .size = 100 * MiB, .accessed = "2024-01-02 00:00:00"});
  add({.id = "kept", .size = 400 * MiB, .accessed = "2024-01-03 00:00:00"});
  // The trigger makes SQLite refuse this one DELETE; its message is what the ERROR line below must
  // end with.
  db_.exec(
      "CREATE TRIGGER refuse_delete BEFORE DELETE ON cached_files WHEN old.id = 'refused'"
      " BEGIN SELECT RAISE(ABORT, 'forced failure'); END;");
  LogCapture logs;

  // The failure reaches the log only; the command itself still reports success.
  EXPECT_EQ(call("evict_file_cache"), "ok: null");
  EXPECT_EQ(db_.column("SELECT id FROM cached_files ORDER BY id"), (Strings{"kept", "refused"}));
  EXPECT_TRUE(std::filesystem::is_directory(files() / "dir.png"));
  EXPECT_FALSE(std::filesystem::exists(files() / "refused.png"));  // its file went first
  EXPECT_TRUE(std::filesystem::exists(files() / "kept.png"));
  EXPECT_EQ(logs.messages(kTarget, "WARN"),
            Strings{fmt::format("file_cache: failed to remove {}: Is a directory",
                                (files() / "dir.png").string())});
  EXPECT_EQ(logs.messages(kTarget, "ERROR"),
            Strings{"file_cache: eviction failed: forced failure"});
  // "dir" was already counted, yet a run cut short by an error logs no total.
  EXPECT_EQ(logs.messages(kTarget, "INFO"), Strings{});
}

TEST_F(FileEvictionRuns, StoringAFileRunsTheEviction) {
  // This row alone sits exactly at the budget. The 5 bytes of "hello" bring the total to
  // 524288005, and "old" has the earlier time, so it goes.
  add({.id = "old", .size = 524288000, .accessed = "2024-01-01 00:00:00"});
  EXPECT_EQ(call("cache_file_data", {{"file_id", "new"},
                                     {"data_base64", "aGVsbG8="},
                                     {"filename", "n.png"},
                                     {"content_type", "image/png"},
                                     {"server_url", "https://files.example/new"}}),
            "ok: null");
  EXPECT_EQ(db_.column("SELECT id FROM cached_files"), Strings{"new.png"});
  EXPECT_EQ(names_in(files()), (Strings{"new.png", "pending"}));
}

}  // namespace
}  // namespace kelmo
