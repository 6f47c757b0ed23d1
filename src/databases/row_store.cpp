#include "databases/row_store.h"

#include <fmt/format.h>

#include <utility>

#include "json/read.h"

namespace kelmo::databases {

namespace {

using records::RowRecord;

// ?1 id, ?2 the caller's database id, ?3 cells text, ?4 position, ?5 created_by, ?6 created_at,
// ?7 updated_at (also the server version), ?8 page_id. The WHERE of the update keeps a row with
// local edits out of reach of service data.
constexpr std::string_view UPSERT_ROW_SQL =
    "INSERT INTO database_rows (id, database_id, cells, position, created_by, created_at,\n"
    "                           updated_at, dirty, server_updated_at, page_id)\n"
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 0, ?7, ?8)\n"
    "ON CONFLICT(id) DO UPDATE SET\n"
    "    database_id = excluded.database_id,\n"
    "    cells = excluded.cells,\n"
    "    position = excluded.position,\n"
    "    created_by = excluded.created_by,\n"
    "    created_at = excluded.created_at,\n"
    "    updated_at = excluded.updated_at,\n"
    "    page_id = excluded.page_id,\n"
    "    dirty = 0,\n"
    "    server_updated_at = excluded.server_updated_at\n"
    "WHERE database_rows.dirty = 0";

const std::string& load_row_sql() {
  static const std::string sql =
      fmt::format("SELECT {} FROM database_rows WHERE id = ?1", ROW_COLUMNS);
  return sql;
}

}  // namespace

Result<RowWriter> RowWriter::prepare(db::Connection& conn) {
  auto statement = conn.prepare(UPSERT_ROW_SQL);
  if (!statement) return std::unexpected(std::move(statement.error()));
  return RowWriter(std::move(*statement));
}

Status RowWriter::write(const std::string& database_id, const RowRecord& row) {
  // The row's text is bound where it stands: a list of thousands of rows would otherwise have
  // SQLite copy every value of every row.
  return statement_.run_once({row.id, database_id, row.cells.text(), row.position, row.created_by,
                              row.created_at, row.updated_at, row.page_id});
}

Status upsert_row_record(db::Connection& conn, const std::string& database_id,
                         const RowRecord& row) {
  auto writer = RowWriter::prepare(conn);
  if (!writer) return std::unexpected(std::move(writer.error()));
  return writer->write(database_id, row);
}

Result<RowRecord> load_row_record(db::Connection& conn, const std::string& row_id) {
  return conn.query_row(load_row_sql(), {row_id}, row_to_row_record);
}

const std::string& database_rows_sql() {
  static const std::string sql = fmt::format(
      "SELECT {} FROM database_rows WHERE database_id = ?1\n             ORDER BY position ASC",
      ROW_COLUMNS);
  return sql;
}

Result<RowRecord> row_to_row_record(const db::Row& row) {
  RowRecord record;
  std::string cells;
  auto read =
      row.read_into(&record.id, &record.database_id, &cells, &record.position, &record.created_by,
                    &record.created_at, &record.updated_at, &record.page_id);
  if (!read) return std::unexpected(std::move(read.error()));
  record.cells = RawJson::from_value(parse_json_or_empty_object(cells));
  return record;
}

}  // namespace kelmo::databases
