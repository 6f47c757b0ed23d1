// The file commands through the router, as the front end calls them, against a real kelmo.db
// and real folders.
#include "files/commands.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "file_cache_fixture.h"
#include "support/log_capture.h"

namespace kelmo {
namespace {

using nlohmann::json;
using testing::LogCapture;
using Strings = std::vector<std::string>;

// The log target under which the tests look for warnings.
constexpr std::string_view kTarget = "kelmo_desktop_lib::commands::files";

class FileCommands : public testing::FileCacheTest {
 protected:
  // A page_id left out is sent as JSON null. The server URL is built from the id, so a test can
  // predict the whole row.
  std::string store(const std::string& id, const std::string& filename, const std::string& base64,
                    json page_id = nullptr) {
    return call("cache_file_data", {{"file_id", id},
                                    {"data_base64", base64},
                                    {"filename", filename},
                                    {"content_type", "image/jpeg"},
                                    {"server_url", "https://files.example/" + id},
                                    {"page_id", page_id}});
  }
  // Sends no server_url, unlike store: a pending upload's row holds an empty one.
  std::string save_pending(const std::string& id, const std::string& filename,
                           const std::string& base64) {
    return call("save_pending_upload", {{"temp_id", id},
                                        {"data_base64", base64},
                                        {"filename", filename},
                                        {"content_type", "image/png"}});
  }
  // id|local_path|filename|content_type|size|server_url|cached_at set|last_accessed set|page_id
  Strings rows() {
    // Joins each row into one string so that a single comparison covers all its columns. The two
    // times vary from run to run, so they are reduced to 1 when set and 0 when NULL. In SQL a NULL
    // operand makes the whole concatenation NULL, hence the COALESCE around page_id.
    return db_.column(
        "SELECT id || '|' || local_path || '|' || filename || '|' || content_type || '|' ||"
        " size_bytes || '|' || server_url || '|' || (cached_at IS NOT NULL) || '|' ||"
        " (last_accessed_at IS NOT NULL) || '|' || COALESCE(page_id, 'NULL')"
        " FROM cached_files ORDER BY id");
  }
};

TEST_F(FileCommands, CacheFileDataWritesTheFileAndItsRowUnderTheFormedName) {
  EXPECT_EQ(store("f1", "Photo.JPG", "aGVsbG8=", "p1"), "ok: null");  // "hello"
  // The name on disk is the id plus the filename's extension in lower case: f1 and Photo.JPG give
  // f1.jpg.
  EXPECT_EQ(read(files() / "f1.jpg"), "hello");
  EXPECT_EQ(names_in(files()), (Strings{"f1.jpg", "pending"}));
  // The row keeps the filename as it was sent, and the size is that of the decoded bytes: 5 for
  // hello, not the 8 characters of its base64.
  EXPECT_EQ(rows(),
            Strings{"f1.jpg|f1.jpg|Photo.JPG|image/jpeg|5|https://files.example/f1|1|1|p1"});
  EXPECT_EQ(
      call("list_cached_file_urls"),
      R"(ok: [{"server_url":"https://files.example/f1","local_url":"kelmo-local://localhost/f1.jpg"}])");

  // Stored again: one row with the later values; what the new call leaves out becomes NULL.
  db_.exec("UPDATE cached_files SET cached_at = '2000-01-01 00:00:00'");
  EXPECT_EQ(store("f1", "other.jpg", "Ynll"), "ok: null");  // "bye"
  EXPECT_EQ(read(files() / "f1.jpg"), "bye");
  EXPECT_EQ(rows(),
            Strings{"f1.jpg|f1.jpg|other.jpg|image/jpeg|3|https://files.example/f1|1|1|NULL"});
  // The stored time was set back to 2000, so a renewed one shows even when both calls fall within
  // the same second. The added empty string turns the comparison's 1 into text.
  EXPECT_EQ(db_.column("SELECT (cached_at > '2000-01-01 00:00:00') || '' FROM cached_files"),
            Strings{"1"});
}

TEST_F(FileCommands, SavePendingUploadWritesIntoPendingAndIsNeverListed) {
  EXPECT_EQ(save_pending("t1", "a.png", "cG5n"), "ok: null");  // "png"
  EXPECT_EQ(read(pending() / "t1.png"), "png");
  // Between size 3 and the 1 for cached_at stands the empty server URL; the 0 says that
  // last_accessed_at is not set yet.
  EXPECT_EQ(rows(), Strings{"t1|pending/t1.png|a.png|image/png|3||1|0|NULL"});
  EXPECT_EQ(call("list_cached_file_urls"), "ok: []");
  EXPECT_EQ(call("get_file_cache_stats"),
            R"(ok: {"total_bytes":3,"file_count":1,"max_bytes":524288000})");
  // The bytes read from the file are encoded again, which gives back the very text that was saved.
  EXPECT_EQ(call("read_pending_upload", {{"temp_id", "t1"}}), R"(ok: "cG5n")");
}

TEST_F(FileCommands, RefusedInputWritesNothing) {
  struct Case {
    std::string command;
    json args;
    std::string answer;
  };
  // The first three cases fail in base64 decoding. aGVsbG8 has 7 characters and lacks its closing
  // equals sign. In the second text the space, character 32, stands at offset 4. In QR== the R,
  // character 82, has the value 17, or 010001 in bits; with two padding signs its last four bits
  // belong to no byte and must be zero, but they are 0001. The other cases decode well and fail on
  // the id or on the name formed from it.
  const std::vector<Case> cases = {
      {"cache_file_data",
       {{"file_id", "f"}, {"data_base64", "aGVsbG8"}, {"filename", "a.png"}},
       "err: Invalid padding"},
      {"cache_file_data",
       {{"file_id", "f"}, {"data_base64", "aGVs bG8="}, {"filename", "a.png"}},
       "err: Invalid symbol 32, offset 4."},
      {"save_pending_upload",
       {{"temp_id", "t"}, {"data_base64", "QR=="}, {"filename", "a.png"}},
       "err: Invalid last symbol 82, offset 1."},
      {"cache_file_data",
       {{"file_id", "../up"}, {"data_base64", "cG5n"}, {"filename", "a.png"}},
       "err: invalid file id: ../up"},
      {"save_pending_upload",
       {{"temp_id", "a\\b"}, {"data_base64", "cG5n"}, {"filename", "a.png"}},
       "err: invalid file id: a\\b"},
      // The id alone passes, but "." and the extension "/x" would form "../x".
      {"cache_file_data",
       {{"file_id", "."}, {"data_base64", "cG5n"}, {"filename", "a./x"}},
       "err: invalid file name: ../x"},
      {"save_pending_upload",
       {{"temp_id", "."}, {"data_base64", "cG5n"}, {"filename", "a./x"}},
       "err: invalid file name: ../x"},
      // A cached file's name is its id in the scheme, which never serves a name with "..".
      {"cache_file_data",
       {{"file_id", "."}, {"data_base64", "cG5n"}, {"filename", "a.png"}},
       "err: invalid file name: ..png"},
      {"cache_file_data",
       {{"file_id", "f."}, {"data_base64", "cG5n"}, {"filename", "b.JPG"}},
       "err: invalid file name: f..jpg"},
  };
  // Taken by copy, because the arguments shared by the cases are filled in here.
  for (auto c : cases) {
    c.args["content_type"] = "image/png";
    c.args["server_url"] = "https://files.example/x";
    // The pending command is called without a server URL, as in save_pending.
    if (c.command == "save_pending_upload") c.args.erase("server_url");
    EXPECT_EQ(call(c.command, c.args), c.answer) << c.args.dump();
  }
  // No refused call may leave a file behind, not even a partly written one.
  EXPECT_EQ(names_in(files()), Strings{"pending"});
  EXPECT_EQ(names_in(pending()), Strings{});
  // This is where ../x would land if it were joined to the cache folder; from pending it would
  // land in the cache folder itself, which the listing above covers.
  EXPECT_FALSE(std::filesystem::exists(data_dir() / "x"));
  EXPECT_EQ(rows(), Strings{});
}

TEST_F(FileCommands, ReadPendingUploadFailures) {
  // The file really exists, so the failure for its row must come from the path check and not from
  // a missing file.
  write(data_dir() / "kelmo.db.copy", "secret");
  // Written straight into the table to get stored paths that name a missing file, climb out with
  // two dots, or are absolute.
  db_.exec(
      "INSERT INTO cached_files (id, local_path, filename, content_type, size_bytes) VALUES"
      " ('gone', 'pending/gone.png', 'g.png', 'image/png', 1),"
      " ('out', '../kelmo.db.copy', 'o.png', 'image/png', 1),"
      " ('abs', '/etc/hostname', 'h.png', 'image/png', 1);");
  EXPECT_EQ(call("read_pending_upload", {{"temp_id", "none"}}),
            "err: pending file not found: Query returned no rows");
  EXPECT_EQ(call("read_pending_upload", {{"temp_id", "gone"}}),
            "err: failed to read pending file: No such file or directory");
  EXPECT_EQ(call("read_pending_upload", {{"temp_id", "out"}}),
            "err: failed to read pending file: the stored path ../kelmo.db.copy leads out of the "
            "file cache folder");
  // Joining an absolute path to a folder with std::filesystem drops the folder, so such a path
  // needs refusing just as one with two dots does.
  EXPECT_EQ(call("read_pending_upload", {{"temp_id", "abs"}}),
            "err: failed to read pending file: the stored path /etc/hostname leads out of the "
            "file cache folder");
}

TEST_F(FileCommands, DeletePendingUploadRemovesTheRowWhateverBecomesOfTheFile) {
  ASSERT_EQ(save_pending("t1", "a.png", "cG5n"), "ok: null");
  ASSERT_EQ(save_pending("t2", "b.png", "cG5n"), "ok: null");
  // t2 keeps its row but has no file any more.
  std::filesystem::remove(pending() / "t2.png");
  write(data_dir() / "victim.txt", "keep");
  db_.exec(
      "INSERT INTO cached_files (id, local_path, filename, content_type, size_bytes) VALUES"
      " ('dir', 'pending', 'd', 'x', 1), ('out', '../victim.txt', 'v', 'x', 1);");
  LogCapture logs;
  // In order: an ordinary upload, one whose file is gone, an id with no row, a row whose path is
  // the pending folder itself, and a row that points outside the cache.
  for (const char* id : {"t1", "t2", "none", "dir", "out"}) {
    EXPECT_EQ(call("delete_pending_upload", {{"temp_id", id}}), "ok: null") << id;
  }
  EXPECT_EQ(rows(), Strings{});
  EXPECT_EQ(names_in(pending()), Strings{});
  EXPECT_EQ(read(data_dir() / "victim.txt"), "keep");
  // Only the last two ids warn, in the order of the loop. A file that is already gone and an id
  // with no row pass without a warning, as there is nothing left to remove.
  EXPECT_EQ(logs.messages(kTarget, "WARN"),
            (Strings{fmt::format("files: failed to remove pending upload {}: Is a directory",
                                 pending().string()),
                     fmt::format("files: failed to remove pending upload {}: the stored path "
                                 "../victim.txt leads out of the file cache folder",
                                 (files() / "../victim.txt").string())}));
}

// A link in `pending`, or `pending` itself a link to a folder outside, is neither read nor
// followed to remove what it points at.
TEST_F(FileCommands, PendingUploadsAreNotReadOrRemovedThroughLinks) {
  namespace fs = std::filesystem;
  // Both uploads are saved before any link exists, so their rows hold ordinary paths and only the
  // folders change afterwards.
  ASSERT_EQ(save_pending("t1", "a.png", "cG5n"), "ok: null");
  ASSERT_EQ(save_pending("t2", "b.png", "cG5n"), "ok: null");
  write(data_dir() / "outside" / "t1.png", "secret");
  write(data_dir() / "outside" / "t2.png", "secret");
  fs::remove(pending() / "t1.png");
  fs::create_symlink(data_dir() / "outside" / "t1.png", pending() / "t1.png");
  // The braces are filled in at each use. The text is not a compile-time constant, so fmt takes it
  // only through fmt::runtime.
  const std::string refusal = "err: failed to read pending file: the stored path {} leads out of "
                              "the file cache folder";
  // The message names the stored path, not the place the link leads to.
  EXPECT_EQ(call("read_pending_upload", {{"temp_id", "t1"}}),
            fmt::format(fmt::runtime(refusal), "pending/t1.png"));

  // With the folder itself swapped for a link, t2.png at its end is a plain file, so a check of
  // the last path component alone would not notice.
  fs::rename(pending(), files() / "was-pending");
  fs::create_directory_symlink(data_dir() / "outside", pending());
  EXPECT_EQ(call("read_pending_upload", {{"temp_id", "t2"}}),
            fmt::format(fmt::runtime(refusal), "pending/t2.png"));
  LogCapture logs;
  // The command still answers ok; that the file was left alone shows only in the warning.
  EXPECT_EQ(call("delete_pending_upload", {{"temp_id", "t2"}}), "ok: null");
  EXPECT_EQ(read(data_dir() / "outside" / "t2.png"), "secret");
  EXPECT_EQ(logs.messages(kTarget, "WARN"),
            Strings{fmt::format("files: failed to remove pending upload {}: the stored path "
                                "pending/t2.png leads out of the file cache folder",
                                (pending() / "t2.png").string())});
}

// Nor is a file written through a link: a `pending` that links to a folder outside refuses
// the upload and leaves that folder and the table as they were; a link that holds a cached
// file's name is replaced by the file.
TEST_F(FileCommands, FilesAreNotWrittenThroughLinks) {
  namespace fs = std::filesystem;
  write(data_dir() / "outside" / "keep.txt", "keep");
  // No command has run yet, so the cache folder must be made by hand before the link can be put in
  // it.
  fs::create_directories(files());
  fs::create_directory_symlink(data_dir() / "outside", pending());
  EXPECT_EQ(
      save_pending("t1", "a.png", "cG5n"),
      fmt::format("err: the folder {} leads out of the file cache folder", pending().string()));
  // The folder behind the link holds only what the test put there, so the refusal came before any
  // write.
  EXPECT_EQ(names_in(data_dir() / "outside"), Strings{"keep.txt"});
  EXPECT_EQ(rows(), Strings{});

  // Two kinds of link stand where cached files will go: f1.jpg leads to a folder and f2.jpg to a
  // file.
  fs::create_directory_symlink(data_dir() / "outside", files() / "f1.jpg");
  fs::create_symlink(data_dir() / "outside" / "keep.txt", files() / "f2.jpg");
  EXPECT_EQ(store("f1", "a.jpg", "aGVsbG8="), "ok: null");
  EXPECT_EQ(store("f2", "b.jpg", "aGVsbG8="), "ok: null");
  EXPECT_FALSE(fs::is_symlink(files() / "f1.jpg"));
  EXPECT_EQ(read(files() / "f2.jpg"), "hello");
  EXPECT_EQ(names_in(data_dir() / "outside"), Strings{"keep.txt"});
  // Writing through f2.jpg would have turned this text into hello.
  EXPECT_EQ(read(data_dir() / "outside" / "keep.txt"), "keep");
  // The exact listing also shows that replacing the links left no extra file behind.
  EXPECT_EQ(names_in(files()), (Strings{"f1.jpg", "f2.jpg", "pending"}));
}

TEST_F(FileCommands, StatsCountEveryRowAndListingsOnlyCachedFiles) {
  // With no rows the total must be the number 0, although SQL's sum over no rows is NULL.
  EXPECT_EQ(call("get_file_cache_stats"),
            R"(ok: {"total_bytes":0,"file_count":0,"max_bytes":524288000})");
  // None of these files exists on disk, so the answers below can come only from the table.
  db_.exec(
      "INSERT INTO cached_files (id, local_path, filename, content_type, size_bytes, server_url)"
      " VALUES ('a.png', 'a.png', 'a', 'x', 10, 'https://s/a'),"
      "        ('b.png', 'b.png', 'b', 'x', 20, ''),"
      "        ('t1', 'pending/t1.png', 't', 'x', 30, '');");
  // 10 + 20 + 30 gives 60 over three rows: the pending upload counts as well.
  EXPECT_EQ(call("get_file_cache_stats"),
            R"(ok: {"total_bytes":60,"file_count":3,"max_bytes":524288000})");
  // b.png is no pending upload and is left out all the same, since its server URL is empty.
  EXPECT_EQ(call("list_cached_file_urls"),
            R"(ok: [{"server_url":"https://s/a","local_url":"kelmo-local://localhost/a.png"}])");
}

TEST_F(FileCommands, RewriteFileUrlsReplacesEveryOccurrenceAndNothingElse) {
  // p1 holds the URL twice, once inside an array. p2 holds it as a key, in another workspace and
  // on a page already dirty. p3 differs only in case, and p4 has no content. The content_bytes of
  // 7 is not the real length, so a recalculated value would show.
  db_.exec(
      "INSERT INTO pages (id, workspace_id, created_by, created_at, updated_at, content,"
      "                   content_bytes, dirty) VALUES"
      " ('p1', 'w1', 'u', 't', 't0', "
      "'{\"a\":\"kelmo-local://localhost/t1\",\"b\":[\"kelmo-local://localhost/t1\"]}', 7, 0),"
      " ('p2', 'w2', 'u', 't', 't0', '{\"kelmo-local://localhost/t1\":1}', 7, 1),"
      " ('p3', 'w1', 'u', 't', 't0', '{\"a\":\"KELMO-LOCAL://localhost/t1\"}', 7, 0),"
      " ('p4', 'w1', 'u', 't', 't0', NULL, 0, 0);");
  // p4's NULL is turned into text so that it can be compared along with the others.
  auto contents = [&] {
    return db_.column("SELECT COALESCE(content, 'NULL') FROM pages ORDER BY id");
  };
  const Strings before = contents();

  struct Case {
    std::string old_url, new_url, answer;
  };
  const std::vector<Case> cases = {
      {"kelmo-local://localhost/nowhere", "x", "ok: 0"},
      {"", "x", "ok: 3"},  // every page with content counts; none changes
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call("rewrite_file_urls_in_pages", {{"old_url", c.old_url}, {"new_url", c.new_url}}),
              c.answer)
        << c.old_url;
    EXPECT_EQ(contents(), before) << c.old_url;
  }

  // The answer counts pages, not occurrences: three places change, in p1 and p2. Both workspaces
  // are covered, as the call names none.
  EXPECT_EQ(call("rewrite_file_urls_in_pages",
                 {{"old_url", "kelmo-local://localhost/t1"}, {"new_url", "https://s/f1"}}),
            "ok: 2");
  EXPECT_EQ(contents(),
            (Strings{R"({"a":"https://s/f1","b":["https://s/f1"]})", R"({"https://s/f1":1})",
                     R"({"a":"KELMO-LOCAL://localhost/t1"})", "NULL"}));
  // Each string is content_bytes, dirty and updated_at run together: 71t0 is 7, 1 and t0 for p2.
  // All keep their inserted values, though the contents of p1 and p2 changed length.
  EXPECT_EQ(db_.column("SELECT content_bytes || dirty || updated_at FROM pages ORDER BY id"),
            (Strings{"70t0", "71t0", "70t0", "00t0"}));
  // The rewrite must not add anything to the queue either.
  EXPECT_EQ(db_.queue(), Strings{});
}

}  // namespace
}  // namespace kelmo
