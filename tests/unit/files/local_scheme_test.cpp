// The kelmo-local handler: which addresses it serves, from a row or from the pending folder,
// and its two answers.
#include "files/local_scheme.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

#include "file_cache_fixture.h"
#include "support/log_capture.h"
#include "support/turkish_locale.h"

namespace kelmo {
namespace {

using testing::LogCapture;
using Strings = std::vector<std::string>;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Refusals and unreadable files are logged under this target, failed access stamps under the next
// one.
constexpr std::string_view kProtocol = "kelmo_desktop_lib::protocol";
constexpr std::string_view kFileCache = "kelmo_desktop_lib::file_cache";
const Headers kNotFoundHeaders = {{"Content-Type", "text/plain"}};

// `store` and `save_pending` put files in through the commands, so that rows and disk agree as in
// use; a test then alters one side, and `load` shows what the handler makes of it.
class LocalScheme : public testing::FileCacheTest {
 protected:
  // Answers one GET through the registered handler's entry point; each request is answered
  // exactly once, before the handler returns.
  shell::SchemeResponse load(const std::string& uri, const shell::AppHandle* app = nullptr) {
    // Collecting in a list lets the test see a missing or a second answer, not just the last one.
    std::vector<shell::SchemeResponse> answers;
    // The request asks for the first two bytes, yet the tests expect status 200 and the whole
    // body: a Range header changes nothing.
    files::handle_local_file_request(
        app ? *app : app_, shell::SchemeRequest{"GET", uri, {{"Range", "bytes=0-1"}}, ""},
        shell::SchemeResponder([&](shell::SchemeResponse r) { answers.push_back(std::move(r)); }));
    // ASSERT cannot be used in a function that returns a value, so the empty list is handled
    // below, where `front` would be undefined.
    EXPECT_EQ(answers.size(), 1u) << uri;
    return answers.empty() ? shell::SchemeResponse{} : answers.front();
  }
  static bool is_not_found(const shell::SchemeResponse& r) {
    return r.status == 404 && r.headers == kNotFoundHeaders && r.body == "not found";
  }
  // The row's id becomes the given id plus the lower-cased extension: "f1" with "Photo.JPG" is
  // stored and asked for as "f1.jpg".
  void store(const std::string& id, const std::string& filename, const std::string& base64) {
    ASSERT_EQ(call("cache_file_data", {{"file_id", id},
                                       {"data_base64", base64},
                                       {"filename", filename},
                                       {"content_type", "image/jpeg"},
                                       {"server_url", "https://files.example/" + id}}),
              "ok: null");
  }
  // Here the id stays bare: "t1" with "a.png" is row "t1" and file `pending/t1.png`.
  void save_pending(const std::string& id, const std::string& filename, const std::string& base64) {
    ASSERT_EQ(call("save_pending_upload", {{"temp_id", id},
                                           {"data_base64", base64},
                                           {"filename", filename},
                                           {"content_type", "image/webp"}}),
              "ok: null");
  }
};

TEST_F(LocalScheme, ServesACachedFileAndStampsItsUse) {
  store("f1", "Photo.JPG", "aGVsbG8=");  // "hello" as f1.jpg
  // A fresh stamp could equal the one from storing within the same second, so the old value is set
  // far back.
  db_.exec("UPDATE cached_files SET last_accessed_at = '2000-01-01 00:00:00'");
  const auto answer = load("kelmo-local://localhost/f1.jpg");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.headers,
            (Headers{{"Content-Type", "image/jpeg"}, {"Access-Control-Allow-Origin", "*"}}));
  EXPECT_EQ(answer.body, "hello");
  EXPECT_EQ(db_.column("SELECT (last_accessed_at > '2000-01-01 00:00:00') || '' FROM cached_files"),
            Strings{"1"});
}

TEST_F(LocalScheme, AcceptsOnlyItsOwnAddresses) {
  store("f1", "Photo.JPG", "aGVsbG8=");
  store("a%20b", "x.png", "aGVsbG8=");
  // Rejected and NotFound give the same answer; only the first logs a warning.
  enum Outcome { Served, Rejected, NotFound };
  struct Case {
    std::string uri;
    Outcome outcome;
  };
  // Leading slashes and the query are dropped before the checks, so `//f1.jpg` and `?v=2&x=..`
  // pass, while a ".." in the name itself is refused, even in `a..b`. Host and name are matched
  // case-sensitively, and percent escapes are not decoded: `f1%2Ejpg` is looked up in that
  // spelling and finds nothing, which is also why "a%20b" above was stored with its escape.
  const std::vector<Case> cases = {
      {"kelmo-local://localhost/f1.jpg", Served},
      {"kelmo-local:f1.jpg", Served},  // no authority, no host
      {"https://kelmo-local.localhost/f1.jpg", Served},
      {"http://kelmo-local.localhost/f1.jpg", Served},
      {"kelmo-local://localhost:8443/f1.jpg", Served},
      {"kelmo-local://user@localhost/f1.jpg", Served},
      {"kelmo-local://localhost//f1.jpg", Served},
      {"kelmo-local://localhost/f1.jpg?v=2&x=..", Served},
      {"kelmo-local://localhost/a%20b.png", Served},  // looked up as written
      {"kelmo-local://example.com/f1.jpg", Rejected},
      {"kelmo-local://LOCALHOST/f1.jpg", Rejected},
      {"http://localhost/f1.jpg", Rejected},
      {"https://kelmo-local.localhost.example/f1.jpg", Rejected},
      {"ftp://kelmo-local.localhost/f1.jpg", Rejected},
      {"f1.jpg", Rejected},
      {"kelmo-local://localhost", Rejected},
      {"kelmo-local://localhost/", Rejected},
      {"kelmo-local://localhost///", Rejected},
      {"kelmo-local://localhost/x/f1.jpg", Rejected},
      {"kelmo-local://localhost/x\\f1.jpg", Rejected},
      {"kelmo-local://localhost/a..b", Rejected},
      {"kelmo-local://localhost/..", Rejected},
      {"kelmo-local://localhost/f1%2Ejpg", NotFound},
      {"kelmo-local://localhost/F1.JPG", NotFound},
      {"kelmo-local://localhost/nothing", NotFound},
  };
  for (const auto& c : cases) {
    LogCapture logs;
    const auto answer = load(c.uri);
    if (c.outcome == Served) {
      EXPECT_EQ(answer.status, 200) << c.uri;
      EXPECT_EQ(answer.body, "hello") << c.uri;
    } else {
      EXPECT_TRUE(is_not_found(answer)) << c.uri;
    }
    const Strings warning = {"protocol: rejected kelmo-local URI " + c.uri};
    EXPECT_EQ(logs.messages(kProtocol, "WARN"), c.outcome == Rejected ? warning : Strings{})
        << c.uri;
  }
}

TEST_F(LocalScheme, LogsARejectedUriOnOneLine) {
  LogCapture logs;
  // The wrong host gets the address refused and thus logged. Line feed, carriage return and 0x1f
  // must come out as the visible text \n, \r and \x1f, or the part after the line feed would read
  // as an entry of its own.
  EXPECT_TRUE(is_not_found(load("kelmo-local://evil/a\n[INFO] forged\r\x1f")));
  EXPECT_EQ(
      logs.messages(kProtocol, "WARN"),
      Strings{"protocol: rejected kelmo-local URI kelmo-local://evil/a\\n[INFO] forged\\r\\x1f"});
}

TEST_F(LocalScheme, ServesPendingUploadsByExactNameOnceTheirRowsAreGone) {
  save_pending("t1", "a.png", "b25l");       // "one"
  save_pending("t12", "b.png", "dHdlbHZl");  // "twelve"
  write(pending() / "raw", "raw");
  write(pending() / "t3.Mp4", "video");
  write(pending() / "t4.tar.gz", "archive");
  // With its row, a pending upload is served with its stored type.
  EXPECT_EQ(load("kelmo-local://localhost/t1").headers[0].second, "image/webp");
  // From here the type comes from the file's extension: t1 turns from its stored image/webp to
  // image/png.
  db_.exec("DELETE FROM cached_files");  // what clearing the local cache does to the table

  struct Case {
    std::string id;
    std::optional<std::string> type;  // none: not found
    std::string body;
  };
  // A file matches by its full name, as "t1.png" and "raw" do, or by the name less its last
  // extension, so "t4.tar" finds "t4.tar.gz" and "t" finds nothing. A ".gz" or a missing extension
  // falls back to application/octet-stream.
  const std::vector<Case> cases = {
      {"t1", "image/png", "one"},
      {"t12", "image/png", "twelve"},
      {"raw", "application/octet-stream", "raw"},
      {"t3", "video/mp4", "video"},
      {"t4.tar", "application/octet-stream", "archive"},
      {"t", std::nullopt, ""},
      {"t4", std::nullopt, ""},  // "t4.tar.gz" is not t4's: its extension would hold a '.'
      {"t1.png", "image/png", "one"},
  };
  for (const auto& c : cases) {
    const auto answer = load("kelmo-local://localhost/" + c.id);
    if (!c.type) {
      EXPECT_TRUE(is_not_found(answer)) << c.id;
      continue;
    }
    EXPECT_EQ(answer.status, 200) << c.id;
    EXPECT_EQ(answer.headers,
              (Headers{{"Content-Type", *c.type}, {"Access-Control-Allow-Origin", "*"}}))
        << c.id;
    EXPECT_EQ(answer.body, c.body) << c.id;
  }
  // A temporary file of a write in progress is never an upload's.
  write(pending() / "..kelmo-write-1-1.tmp", "partial");
  // For the id "." the rest of the name would be ".kelmo-write-1-1.tmp", which holds a second '.'
  // and so is no extension.
  EXPECT_TRUE(is_not_found(load("kelmo-local://localhost/.")));
  // The file starts with two dots, so its name without ".tmp" contains ".." and no accepted
  // address can spell it.
  EXPECT_TRUE(is_not_found(load("kelmo-local://localhost/.kelmo-write-1-1")));
}

// Under tr_TR, <cctype> would not take "GIF" for "gif".
TEST(PendingFileTypes, FollowTheExtensionInAnyCaseAndAnyLocale) {
  // The type follows the text after the last dot, or the whole name when there is none, so "GIF"
  // alone counts. The literal with the dotless i is split because "\xb1f" would be read as one hex
  // escape.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"t1.gif", "image/gif"},          {"t1.GIF", "image/gif"},
      {"t1.Pdf", "application/pdf"},    {"t1.HTML", "text/html"},
      {"GIF", "image/gif"},             {"t1.gif.bin", "application/octet-stream"},
      {"t1.g\xc4\xb1" "f", "application/octet-stream"},  // a dotless i is not an i
  };
  auto check = [&cases](const char* where) {
    for (const auto& [name, type] : cases) {
      EXPECT_EQ(files::pending_file_content_type(name), type) << where << ": " << name;
    }
  };
  // This run comes before the skip below, so a system without the Turkish locale still checks the
  // plain one.
  check("C locale");
  testing::TurkishLocale turkish;
  if (!turkish.active()) GTEST_SKIP() << testing::TurkishLocale::kMissing;
  check("tr_TR.UTF-8");
}

TEST_F(LocalScheme, AnswersNotFoundForWhatCannotBeServed) {
  store("f1", "a.jpg", "aGVsbG8=");
  std::filesystem::remove(files() / "f1.jpg");
  write(data_dir() / "secret.txt", "secret");
  // Each row fails for a different reason: a line break in the type, a path leaving the folder, a
  // folder in place of a file. Clearing the stamps last lets the check below tell that each
  // request wrote one.
  db_.exec(
      "INSERT INTO cached_files (id, local_path, filename, content_type, size_bytes) VALUES"
      " ('typed', 'typed.txt', 't', 'text/plain\r\nX-Injected: 1', 1),"
      " ('out', '../secret.txt', 'o', 'text/plain', 1),"
      " ('folder', 'pending', 'p', 'text/plain', 1);"
      "UPDATE cached_files SET last_accessed_at = NULL;");
  write(files() / "typed.txt", "t");
  LogCapture logs;
  for (const char* id : {"f1.jpg", "typed", "out", "folder"}) {
    EXPECT_TRUE(is_not_found(load(std::string("kelmo-local://localhost/") + id))) << id;
  }
  // Stamped before the read, also when the file then cannot be served.
  EXPECT_EQ(db_.column("SELECT count(*) || '' FROM cached_files WHERE last_accessed_at IS NULL"),
            Strings{"0"});
  // Only three of the four requests appear: "typed" is refused for its content type without a line
  // here.
  EXPECT_EQ(
      logs.messages(kProtocol, "WARN"),
      (Strings{fmt::format("protocol: cached file missing on disk {}: No such file or directory",
                           (files() / "f1.jpg").string()),
               fmt::format("protocol: cached file missing on disk {}: the stored path "
                           "../secret.txt leads out of the file cache folder",
                           (files() / "../secret.txt").string()),
               fmt::format("protocol: cached file missing on disk {}: Is a directory",
                           pending().string())}));
  EXPECT_EQ(logs.messages(kFileCache, "WARN"), Strings{});
}

// A link put into the cache, or a special file, is never followed or read: each is not found,
// with the warning of a path that leads out.
TEST_F(LocalScheme, ServesNoLinkAndNoSpecialFile) {
  namespace fs = std::filesystem;
  write(data_dir() / "outside" / "secret.png", "secret");
  store("f1", "a.jpg", "aGVsbG8=");
  fs::remove(files() / "f1.jpg");
  fs::create_symlink(data_dir() / "outside" / "secret.png", files() / "f1.jpg");
  save_pending("t1", "a.png", "b25l");
  fs::remove(pending() / "t1.png");
  // Seen from `pending`, this relative target leads to the same outside file, so following the
  // link would succeed and serve "secret".
  fs::create_symlink("../../outside/secret.png", pending() / "t1.png");
  // With no writer, an ordinary open of a FIFO for reading would block and hang the test.
  ASSERT_EQ(::mkfifo((files() / "fifo.jpg").c_str(), 0600), 0);
  db_.exec(
      "INSERT INTO cached_files (id, local_path, filename, content_type, size_bytes) VALUES"
      " ('fifo.jpg', 'fifo.jpg', 'f', 'image/jpeg', 1)");
  auto leads_out = [this](const std::string& local_path) {
    return fmt::format("protocol: cached file missing on disk {}: the stored path {} leads out "
                       "of the file cache folder",
                       (files() / local_path).string(), local_path);
  };
  {
    LogCapture logs;
    for (const char* id : {"f1.jpg", "t1", "fifo.jpg"}) {
      EXPECT_TRUE(is_not_found(load(std::string("kelmo-local://localhost/") + id))) << id;
    }
    EXPECT_EQ(logs.messages(kProtocol, "WARN"),
              (Strings{leads_out("f1.jpg"), leads_out("pending/t1.png"), leads_out("fifo.jpg")}));
  }
  // Without its row, the pending upload is found by the scan of the folder: the link there,
  // then the whole `pending` folder as a link to a folder outside.
  db_.exec("DELETE FROM cached_files");
  const std::string pending_refusal =
      "protocol: failed to read pending file t1.png: the stored path pending/t1.png leads out "
      "of the file cache folder";
  {
    LogCapture logs;
    EXPECT_TRUE(is_not_found(load("kelmo-local://localhost/t1")));
    EXPECT_EQ(logs.messages(kProtocol, "WARN"), Strings{pending_refusal});
  }
  // `remove_all` deletes the link inside, not its target. In the new folder t1.png is a regular
  // file, so the refusal can only come from the link in the folder's place.
  fs::remove_all(pending());
  write(data_dir() / "elsewhere" / "t1.png", "secret");
  fs::create_directory_symlink(data_dir() / "elsewhere", pending());
  {
    LogCapture logs;
    EXPECT_TRUE(is_not_found(load("kelmo-local://localhost/t1")));
    EXPECT_EQ(logs.messages(kProtocol, "WARN"), Strings{pending_refusal});
  }
}

TEST_F(LocalScheme, WithoutThePoolOrPendingFolderEveryAnswerIsNotFound) {
  // This app shares the data folder but has no database pool, so the row lookup cannot happen.
  const auto bare = testing::make_test_app({{"XDG_DATA_HOME", db_.dir().path().string()}});
  LogCapture logs;
  EXPECT_TRUE(is_not_found(load("kelmo-local://localhost/f1.jpg", &bare)));
  // No row and no pending folder yet.
  EXPECT_TRUE(is_not_found(load("kelmo-local://localhost/t1")));
  EXPECT_EQ(logs.lines(), Strings{});
}

TEST_F(LocalScheme, AFailedStampIsLoggedAndTheFileStillServed) {
  store("f1", "a.jpg", "aGVsbG8=");
  // The trigger fails the stamp's UPDATE; its text ends the expected warning, and the read goes on
  // regardless.
  db_.exec(
      "CREATE TRIGGER refuse_stamp BEFORE UPDATE ON cached_files"
      " BEGIN SELECT RAISE(ABORT, 'read only'); END;");
  LogCapture logs;
  EXPECT_EQ(load("kelmo-local://localhost/f1.jpg").body, "hello");
  EXPECT_EQ(logs.messages(kFileCache, "WARN"),
            Strings{"file_cache: failed to stamp access on f1.jpg: read only"});
}

}  // namespace
}  // namespace kelmo
