// Rows of `database_rows` and the records they become: the column list of row reads, the write
// of a row received from the service, the read of one row by id and the mapper from a result
// row to a RowRecord.
//
// Every function works on the caller's connection and opens no transaction of its own, so it
// runs inside the caller's transaction when there is one. Errors are SQLite's texts, unchanged,
// or the row reader's conversion texts (db/connection.h).
//
// Thread-safety: as the connection's (one thread at a time).
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "db/connection.h"
#include "records/database_records.h"
#include "support/result.h"

namespace kelmo::databases {

// The columns of a row read, in the field order of RowRecord.
inline constexpr std::string_view ROW_COLUMNS =
    "id, database_id, cells, position, created_by, created_at, updated_at, page_id";

// Writes rows received from the service with one prepared statement, so that a database's
// whole list prepares it once. The row is stored under `database_id` as given by the caller,
// never under the record's own: the caller knows which database it asked the service for.
// A new id is inserted clean with `server_updated_at` = its `updated_at`; an existing clean
// row is overwritten in full; a row with local edits (dirty = 1) is left exactly as it is,
// and that is no error.
class RowWriter {
 public:
  static Result<RowWriter> prepare(db::Connection& conn);
  Status write(const std::string& database_id, const records::RowRecord& row);

 private:
  explicit RowWriter(db::Statement statement) : statement_(std::move(statement)) {}
  db::Statement statement_;
};

// One row written as RowWriter does.
Status upsert_row_record(db::Connection& conn, const std::string& database_id,
                         const records::RowRecord& row);

// The row with that id; "Query returned no rows" when it is not cached.
Result<records::RowRecord> load_row_record(db::Connection& conn, const std::string& row_id);

// A database's rows (?1), by position.
const std::string& database_rows_sql();

// A row of a select over ROW_COLUMNS. Cells text that is not valid JSON reads as {}.
Result<records::RowRecord> row_to_row_record(const db::Row& row);

}  // namespace kelmo::databases
