// What a kelmo.db holds, read from outside the program: its integrity verdict and its data rows
// as comparable text.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace kelmo::testing {

// The data rows of every workspace and queue table, one line a row in key order, with the
// times the program stamps (RFC 3339 and SQLite's datetime('now')) replaced by "<time>": two
// runs of the same edits give the same text. A table that does not exist yet reads as empty;
// a missing file reads as all tables empty. Errors of SQLite come back as "error: ..." lines.
std::string data_snapshot(const std::filesystem::path& db_file);

// The text of `PRAGMA integrity_check` ("ok" when sound), or "error: ..." when it cannot run.
std::string integrity_check(const std::filesystem::path& db_file);

// The `local_path` of every row of `cached_files` (empty when the table cannot be read).
std::vector<std::string> cached_file_paths(const std::filesystem::path& db_file);

// Folds the write-ahead log into the database file and empties the log.
void checkpoint(const std::filesystem::path& db_file);

}  // namespace kelmo::testing
