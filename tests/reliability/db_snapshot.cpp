/*
 * Reads a SQLite file from outside the program that writes it and turns what it finds into text or
 * paths, or folds its log. Each public function opens its own short-lived connection through
 * `open`, which reports failure by filling an error string, so that string must be looked at
 * before the handle is used. For a snapshot, fixed queries run table by table, each row becomes a
 * line, and the joined text then loses its time stamps so that separate runs can be compared.
 */
#include "reliability/db_snapshot.h"

#include <sqlite3.h>

#include <array>
#include <memory>
#include <string_view>

namespace kelmo::testing {

namespace {

// sqlite3_close refuses while a statement is still open, so a StatementHandle has to go first.
// Declaring it after the DbHandle does that, since locals are destroyed in reverse order.
struct CloseDb {
  void operator()(sqlite3* db) const { sqlite3_close(db); }
};
using DbHandle = std::unique_ptr<sqlite3, CloseDb>;

struct Finalize {
  void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};
using StatementHandle = std::unique_ptr<sqlite3_stmt, Finalize>;

// Every table of schema version 4, each read in a fixed order. The queue's ids are part of the
// row: they must match, since ids are never reused.
constexpr std::array<std::string_view, 10> kTableReads = {
    "SELECT * FROM local_user ORDER BY id",    "SELECT * FROM workspaces ORDER BY id",
    "SELECT * FROM pages ORDER BY id",         "SELECT * FROM favorites ORDER BY id",
    "SELECT * FROM databases ORDER BY id",     "SELECT * FROM database_properties ORDER BY id",
    "SELECT * FROM database_rows ORDER BY id", "SELECT * FROM database_views ORDER BY id",
    "SELECT * FROM cached_files ORDER BY id",  "SELECT * FROM sync_queue ORDER BY id",
};

DbHandle open(const std::filesystem::path& db_file, std::string& error) {
  sqlite3* raw = nullptr;
  // Without SQLITE_OPEN_CREATE a missing file is an error, not a new empty database. SQLite can
  // hand back a handle even when opening fails, so it is owned before rc is looked at, and the
  // message is read while it is still open.
  const int rc = sqlite3_open_v2(db_file.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
  DbHandle db(raw);
  if (rc != SQLITE_OK) error = "error: " + std::string(raw ? sqlite3_errmsg(raw) : "open failed");
  if (db) sqlite3_busy_timeout(db.get(), 5000);
  return db;
}

bool digits(std::string_view text, std::size_t at, std::size_t count) {
  if (at + count > text.size()) return false;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  return true;
}

// The length of a time stamp "YYYY-MM-DD[T ]hh:mm:ss[.fff][+00:00|Z]" at `at`, or 0. A plain
// scan: snapshots run to megabytes, and this runs after every edit of the reference run.
std::size_t stamp_length(std::string_view text, std::size_t at) {
  // The order matters: each digits call proves that the text reaches far enough for the substr
  // after it, which would throw past the end.
  if (!digits(text, at, 4) || text.substr(at + 4, 1) != "-" || !digits(text, at + 5, 2) ||
      text.substr(at + 7, 1) != "-" || !digits(text, at + 8, 2) ||
      (text.substr(at + 10, 1) != "T" && text.substr(at + 10, 1) != " ") ||
      !digits(text, at + 11, 2) || text.substr(at + 13, 1) != ":" || !digits(text, at + 14, 2) ||
      text.substr(at + 16, 1) != ":" || !digits(text, at + 17, 2)) {
    return 0;
  }
  // The fixed part is 19 characters; "2024-01-01 10:20:30.123+00:00" adds 4 and 6, giving 29. A
  // dot with no digit after it stays in the text, as does an offset other than +00:00.
  std::size_t end = at + 19;
  if (text.substr(end, 1) == "." && digits(text, end + 1, 1)) {
    ++end;
    while (digits(text, end, 1)) ++end;
  }
  if (text.substr(end, 6) == "+00:00") end += 6;
  if (text.substr(end, 1) == "Z") end += 1;
  return end - at;
}

std::string without_times(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (const auto length = stamp_length(text, i); length > 0) {
      out += "<time>";
      i += length;
    } else {
      out.push_back(text[i++]);
    }
  }
  return out;
}

}  // namespace

std::string data_snapshot(const std::filesystem::path& db_file) {
  // Tested first because `open` would report a missing file as an error, as it does for
  // integrity_check.
  if (!std::filesystem::exists(db_file)) return "";
  std::string error;
  DbHandle db = open(db_file, error);
  if (!error.empty()) return error;
  std::string out;
  for (std::string_view sql : kTableReads) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db.get(), sql.data(), static_cast<int>(sql.size()), &raw, nullptr) !=
        SQLITE_OK) {
      const std::string message = sqlite3_errmsg(db.get());
      if (message.starts_with("no such table")) continue;  // not migrated that far yet
      return out + "error: " + message + "\n";
    }
    StatementHandle stmt(raw);
    const int columns = sqlite3_column_count(raw);
    int rc;
    while ((rc = sqlite3_step(raw)) == SQLITE_ROW) {
      // "SELECT * FROM " is 14 characters long; in the query for pages, " ORDER" is found at 19,
      // which leaves the 5 characters of "pages".
      std::string line(sql.substr(14, sql.find(" ORDER") - 14));
      for (int i = 0; i < columns; ++i) {
        // SQLite may free this text at the next step, so it is appended at once.
        const auto* text = sqlite3_column_text(raw, i);
        line += '|';
        line += text ? reinterpret_cast<const char*>(text) : "NULL";
      }
      out += line + "\n";
    }
    if (rc != SQLITE_DONE) return out + "error: " + sqlite3_errmsg(db.get()) + "\n";
  }
  return without_times(out);
}

std::string integrity_check(const std::filesystem::path& db_file) {
  std::string error;
  DbHandle db = open(db_file, error);
  if (!error.empty()) return error;
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db.get(), "PRAGMA integrity_check", -1, &raw, nullptr) != SQLITE_OK) {
    return "error: " + std::string(sqlite3_errmsg(db.get()));
  }
  StatementHandle stmt(raw);
  std::string out;
  // A damaged file can give several rows, one for each problem, while a sound one gives the single
  // row "ok".
  while (sqlite3_step(raw) == SQLITE_ROW) {
    if (!out.empty()) out += '\n';
    out += reinterpret_cast<const char*>(sqlite3_column_text(raw, 0));
  }
  return out;
}

std::vector<std::string> cached_file_paths(const std::filesystem::path& db_file) {
  std::vector<std::string> out;
  std::string error;
  DbHandle db = open(db_file, error);
  sqlite3_stmt* raw = nullptr;
  // The error test comes first so that nothing is prepared on a failed handle. The query sets no
  // order, so callers must sort before comparing.
  if (!error.empty() || sqlite3_prepare_v2(db.get(), "SELECT local_path FROM cached_files", -1,
                                           &raw, nullptr) != SQLITE_OK) {
    return out;
  }
  StatementHandle stmt(raw);
  while (sqlite3_step(raw) == SQLITE_ROW) {
    out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(raw, 0)));
  }
  return out;
}

void checkpoint(const std::filesystem::path& db_file) {
  std::string error;
  DbHandle db = open(db_file, error);
  // TRUNCATE waits for other users of the log, up to the 5000 ms set in `open`. The damage test
  // deletes the "-wal" file right after this, so the rows must be in the main file by then.
  if (error.empty())
    sqlite3_exec(db.get(), "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
}

}  // namespace kelmo::testing
