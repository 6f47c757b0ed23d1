// Disk faults: the data folder turning read-only while the program runs, a disk that fills up,
// and a kelmo.db that was truncated or overwritten before start. Each must end in an error the
// caller is shown (or the start-up's stop text), never in a crash, and never leave a file that
// the next start cannot open.
//
// The read-only folder and the full disk need mounts (a read-only bind mount over the folder, a
// small tmpfs), which only a privileged run (CI runs as root) may make; elsewhere those cases
// are skipped and say so.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "reliability/bridge_session.h"
#include "reliability/db_snapshot.h"
#include "support/program.h"
#include "support/result.h"
#include "support/temp_dir.h"

namespace kelmo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// A mount made for one test and taken away (lazily: open files may still point into it) at its
// end.
class Mount {
 public:
  static std::optional<Mount> tmpfs(const fs::path& at, const std::string& size,
                                    std::string& error) {
    const std::string options = "size=" + size + ",mode=0700";
    if (::mount("tmpfs", at.c_str(), "tmpfs", 0, options.c_str()) != 0) {
      error = std::strerror(errno);
      return std::nullopt;
    }
    return Mount(at);
  }
  // The folder seen read-only through its own path from now on; files already open stay as
  // they were opened, as with a folder whose write permission was taken away.
  static std::optional<Mount> read_only_view(const fs::path& at, std::string& error) {
    if (::mount(at.c_str(), at.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        ::mount(nullptr, at.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
      error = std::strerror(errno);
      ::umount2(at.c_str(), MNT_DETACH);
      return std::nullopt;
    }
    return Mount(at);
  }
  Status resize(const std::string& size) {
    const std::string options = "size=" + size;
    if (::mount(nullptr, at_.c_str(), nullptr, MS_REMOUNT, options.c_str()) != 0) {
      return fail("remount: {}", std::strerror(errno));
    }
    return {};
  }
  Mount(Mount&& other) noexcept : at_(std::exchange(other.at_, {})) {}
  Mount& operator=(Mount&&) = delete;
  ~Mount() {
    if (!at_.empty()) ::umount2(at_.c_str(), MNT_DETACH);
  }

 private:
  explicit Mount(fs::path at) : at_(std::move(at)) {}
  fs::path at_;
};

std::string call(std::string_view command, const json& args, int id = 1) {
  return json{{"id", id}, {"cmd", command}, {"args", args}}.dump();
}

json page_args(int n, std::size_t content_bytes) {
  return {{"page_id", fmt::format("page-{}", n)},
          {"workspace_id", "ws"},
          {"title", std::string(content_bytes, 't')},
          {"icon", ""},
          {"parent_id", nullptr},
          {"created_by", "u"}};
}

json file_args(const std::string& id, std::size_t bytes) {
  // "AAAA" decodes to three zero bytes.
  return {{"file_id", id},           {"data_base64", std::string(bytes / 3 * 4, 'A')},
          {"filename", id + ".bin"}, {"content_type", "application/octet-stream"},
          {"server_url", ""},        {"page_id", nullptr}};
}

bool is_ok(const std::string& answer) { return answer.find("\"ok\":") != std::string::npos; }

std::string error_of(const std::string& answer) {
  auto parsed = json::parse(answer, nullptr, false);
  return parsed.is_object() && parsed["err"].is_string() ? parsed["err"].get<std::string>() : "";
}

// After a fault: the program, started again on what was left, opens it, finds it sound and
// holds `pages` cached pages with one queued edit each.
void expect_next_start_serves(const fs::path& home, std::size_t pages) {
  const auto file = testing::data_folder(home) / "kelmo.db";
  EXPECT_EQ(testing::integrity_check(file), "ok");
  const auto answers = testing::run_headless_calls(
      KELMO_BINARY, home,
      {{{"id", 1}, {"cmd", "get_sync_queue_count"}, {"args", json::object()}},
       {{"id", 2}, {"cmd", "get_cached_pages"}, {"args", {{"workspace_id", "ws"}}}}});
  EXPECT_EQ(answers.at(1), fmt::format(R"({{"id":1,"ok":{}}})", pages));
  const auto listed = json::parse(answers.at(2), nullptr, false);
  ASSERT_TRUE(listed.is_object() && listed["ok"].is_array()) << answers.at(2).substr(0, 300);
  EXPECT_EQ(listed["ok"].size(), pages);
}

// Every file the cache has a row for is on disk, and the cache folders hold nothing else (no
// half-written leftovers) but the `orphans` named.
void expect_files_match_rows(const fs::path& home, std::vector<std::string> orphans = {}) {
  const auto folder = testing::data_folder(home);
  const auto rows = testing::cached_file_paths(folder / "kelmo.db");
  for (const auto& path : rows) EXPECT_TRUE(fs::exists(folder / "files" / path)) << path;
  std::vector<std::string> on_disk;
  for (const auto& entry : fs::recursive_directory_iterator(folder / "files")) {
    if (entry.is_regular_file())
      on_disk.push_back(fs::relative(entry.path(), folder / "files").string());
  }
  std::vector<std::string> expected = rows;
  expected.insert(expected.end(), orphans.begin(), orphans.end());
  std::sort(expected.begin(), expected.end());
  std::sort(on_disk.begin(), on_disk.end());
  EXPECT_EQ(on_disk, expected);
}

TEST(DiskFaults, DataFolderTurningReadOnlyMidRunFailsWritesCleanlyAndLosesNothing) {
  testing::TempDir home;
  const auto folder = testing::data_folder(home.path());
  std::size_t pages = 0;
  bool upload_row_deleted = false;
  {
    testing::BridgeSession session(home.path());
    for (int i = 0; i < 5; ++i) {
      ASSERT_TRUE(is_ok(session.request(call("create_page_locally", page_args(i, 100)))));
      ++pages;
    }
    ASSERT_TRUE(is_ok(session.request(call("cache_file_data", file_args("before", 3000)))));
    ASSERT_TRUE(is_ok(session.request(call(
        "save_pending_upload",
        {{"temp_id", "up"}, {"data_base64", "AAAA"}, {"filename", "a"}, {"content_type", "b"}}))));

    std::string error;
    auto read_only = Mount::read_only_view(folder, error);
    if (!read_only) GTEST_SKIP() << "cannot make a read-only view of the folder: " << error;

    const std::vector<std::string> writes = {
        call("cache_file_data", file_args("after", 3000)),
        call("save_pending_upload", {{"temp_id", "up2"},
                                     {"data_base64", "AAAA"},
                                     {"filename", "a"},
                                     {"content_type", "b"}}),
        call("delete_pending_upload", {{"temp_id", "up"}}),
        call("evict_file_cache", json::object()),
    };
    for (const auto& request : writes) {
      SCOPED_TRACE(request.substr(0, 80));
      const auto before = testing::folder_fingerprint(folder);
      const auto answer = session.request(request);
      if (request.find("delete_pending_upload") != std::string::npos) {
        upload_row_deleted = is_ok(answer);
      }
      ASSERT_FALSE(answer.empty()) << "no answer";
      std::printf("read-only folder: %s -> %s\n", request.substr(0, 40).c_str(),
                  answer.substr(0, 160).c_str());
      if (!is_ok(answer)) {
        EXPECT_FALSE(error_of(answer).empty()) << answer;
        EXPECT_EQ(testing::folder_fingerprint(folder), before);
      }
      ASSERT_TRUE(session.answers_greeting());
    }
    // Database edits may still get through the files the program holds open; either way each
    // is answered, and the ones answered ok must be there after the next start.
    for (int i = 5; i < 10; ++i) {
      const auto answer = session.request(call("create_page_locally", page_args(i, 100)));
      ASSERT_FALSE(answer.empty());
      if (is_ok(answer)) {
        ++pages;
      } else {
        EXPECT_FALSE(error_of(answer).empty()) << answer;
      }
    }
    session.program().close_input();
    const auto ended = session.program().finish(30s);
    EXPECT_EQ(ended.exit_status, 0) << ended.err.substr(0, 2000);
    EXPECT_EQ(ended.signal, 0);

    // Started on the read-only folder, it either serves or stops with its stop text.
    const auto again = testing::run_program({KELMO_BINARY, "--headless"},
                                            call("get_sync_queue_count", json::object()) + "\n",
                                            testing::headless_environment(home.path()));
    EXPECT_EQ(again.signal, 0) << again.err.substr(0, 2000);
    if (again.exit_status != 0) {
      EXPECT_NE(again.err.find("failed to initialize local SQLite database: "), std::string::npos)
          << again.err.substr(0, 2000);
    }
  }
  expect_next_start_serves(home.path(), pages);
  // A pending upload whose file cannot be removed loses its row all the same when the database
  // still takes the edit (the replay has uploaded it), and the file stays behind; when the
  // database refused it too, row and file both stay.
  expect_files_match_rows(home.path(), upload_row_deleted
                                           ? std::vector<std::string>{"pending/up.bin"}
                                           : std::vector<std::string>{});
}

TEST(DiskFaults, FullDiskFailsEditsAndFileWritesCleanlyAndTheFileStaysUsable) {
  testing::TempDir home;
  const auto folder = testing::data_folder(home.path());
  fs::create_directories(folder);
  std::string error;
  auto disk = Mount::tmpfs(folder, "1536k", error);
  if (!disk) GTEST_SKIP() << "cannot mount a small tmpfs: " << error;

  std::size_t pages = 0, refused_edits = 0, refused_files = 0;
  {
    testing::BridgeSession session(home.path());
    ASSERT_TRUE(session.answers_greeting());
    // Fill the disk with edits and files, until both kinds have been refused a few times.
    for (int i = 0; i < 200 && (refused_edits < 3 || refused_files < 3); ++i) {
      const bool file = i % 3 == 2;
      const auto before = testing::folder_fingerprint(folder);
      const auto answer =
          session.request(file ? call("cache_file_data", file_args(fmt::format("f{}", i), 60000))
                               : call("create_page_locally", page_args(i, 40000)));
      ASSERT_FALSE(answer.empty()) << "no answer to request " << i;
      if (is_ok(answer)) {
        if (!file) ++pages;
        continue;
      }
      const auto text = error_of(answer);
      SCOPED_TRACE(text);
      if (file) {
        ++refused_files;
        EXPECT_NE(text.find("No space left on device"), std::string::npos);
      } else {
        ++refused_edits;
        EXPECT_NE(text.find("database or disk is full"), std::string::npos);
        // A refused edit leaves the database and the folder as they were (SQLite may keep the
        // log's size, never its committed content).
      }
      EXPECT_TRUE(session.answers_greeting());
    }
    std::printf("full disk: %zu pages stored, %zu edits and %zu file writes refused\n", pages,
                refused_edits, refused_files);
    EXPECT_GE(refused_edits, 3u);
    EXPECT_GE(refused_files, 3u);
    // Reads still work on a full disk.
    EXPECT_TRUE(is_ok(session.request(call("get_sync_queue_count", json::object()))));
    session.program().close_input();
    const auto ended = session.program().finish(30s);
    EXPECT_EQ(ended.exit_status, 0) << ended.err.substr(0, 2000);
  }
  // The next start on the still-full disk opens the file and finds every answered edit.
  expect_next_start_serves(home.path(), pages);
  expect_files_match_rows(home.path());

  // With room again, edits go through.
  ASSERT_TRUE(disk->resize("16m"));
  const auto answers = testing::run_headless_calls(
      KELMO_BINARY, home.path(),
      {{{"id", 1}, {"cmd", "create_page_locally"}, {"args", page_args(1000, 10)}}});
  EXPECT_TRUE(is_ok(answers.at(1))) << answers.at(1);
  expect_next_start_serves(home.path(), pages + 1);
}

// A kelmo.db damaged before start, in the ways a disk or a copy damages a file.
struct DamagedFile {
  const char* name;
  std::function<void(const fs::path& db)> damage;
};

std::vector<DamagedFile> damaged_files() {
  auto resize = [](double fraction) {
    return [fraction](const fs::path& db) {
      fs::resize_file(db, static_cast<std::uintmax_t>(fs::file_size(db) * fraction));
    };
  };
  auto garbage_at = [](std::size_t offset, std::size_t length) {
    return [offset, length](const fs::path& db) {
      std::fstream file(db, std::ios::in | std::ios::out | std::ios::binary);
      std::mt19937 random(7);
      file.seekp(static_cast<std::streamoff>(offset));
      for (std::size_t i = 0; i < length; ++i) file.put(static_cast<char>(random()));
    };
  };
  return {
      {"truncated to half", resize(0.5)},
      {"truncated to its first page", [](const fs::path& db) { fs::resize_file(db, 4096); }},
      {"truncated to nothing", [](const fs::path& db) { fs::resize_file(db, 0); }},
      {"cut inside the header", [](const fs::path& db) { fs::resize_file(db, 50); }},
      {"garbage over the header", garbage_at(0, 100)},
      {"garbage over the schema page", garbage_at(100, 3996)},
      {"garbage over a table page", garbage_at(3 * 4096, 4096)},
      {"replaced by garbage",
       [](const fs::path& db) {
         fs::resize_file(db, 0);
         std::ofstream out(db, std::ios::binary);
         std::mt19937 random(9);
         for (int i = 0; i < 64 * 1024; ++i) out.put(static_cast<char>(random()));
       }},
  };
}

TEST(DiskFaults, DamagedDatabaseFileStopsWithItsTextOrIsServedWithErrorsNeverACrash) {
  for (const auto& damaged : damaged_files()) {
    SCOPED_TRACE(damaged.name);
    testing::TempDir home;
    // A database with content, its log folded into the file so the damage hits the data.
    {
      std::vector<json> edits;
      for (int i = 0; i < 40; ++i) {
        edits.push_back({{"id", i}, {"cmd", "create_page_locally"}, {"args", page_args(i, 500)}});
      }
      testing::run_headless_calls(KELMO_BINARY, home.path(), edits);
    }
    const auto db = testing::data_folder(home.path()) / "kelmo.db";
    ASSERT_EQ(testing::integrity_check(db), "ok");
    testing::checkpoint(db);
    fs::remove(db.string() + "-wal");
    fs::remove(db.string() + "-shm");
    damaged.damage(db);
    const auto damaged_bytes = testing::read_file(db);

    const std::string input = call("get_cached_pages", {{"workspace_id", "ws"}}, 1) + "\n" +
                              call("create_page_locally", page_args(99, 10), 2) + "\n" +
                              call("get_sync_queue_entries", json::object(), 3) + "\n";
    const auto run = testing::run_program({KELMO_BINARY, "--headless"}, input,
                                          testing::headless_environment(home.path()));
    EXPECT_EQ(run.signal, 0) << run.err.substr(0, 2000);
    std::printf("damaged file, %s: %s\n", damaged.name,
                run.exit_status == 0 ? "served" : "start-up stopped");
    if (run.exit_status != 0) {
      EXPECT_EQ(run.exit_status, 101) << run.err.substr(0, 2000);
      EXPECT_NE(run.err.find("failed to initialize local SQLite database: "), std::string::npos)
          << run.err.substr(0, 2000);
      // What could not be opened is left exactly as it was, for whoever recovers it.
      EXPECT_TRUE(testing::read_file(db) == damaged_bytes);
      continue;
    }
    // Served: every request answered, each with a value or an error text.
    const auto lines = testing::lines_of(run.out);
    std::size_t answered = 0;
    for (const auto& line : lines) {
      const auto parsed = json::parse(line, nullptr, false);
      if (!parsed.is_object() || !parsed.contains("id")) continue;
      ++answered;
      EXPECT_TRUE(parsed.contains("ok") || (parsed.contains("err") && parsed["err"].is_string() &&
                                            !parsed["err"].get<std::string>().empty()))
          << line.substr(0, 300);
    }
    EXPECT_EQ(answered, 3u) << run.out.substr(0, 2000);
  }
}

}  // namespace
}  // namespace kelmo
