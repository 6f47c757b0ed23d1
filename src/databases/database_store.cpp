/*
 * Loads databases, properties and views from SQLite into records and inserts properties and views.
 * A whole database takes three selects: its head row first, then its properties and its views by
 * the id that row holds. A property or view row goes through the same mapper whether it is read
 * alone or in a list, and the mapper also parses the config text that the inserts write. Selects
 * and mappers agree by column order alone, so a column added to one must be added at the same
 * place in the other.
 */
#include "databases/database_store.h"

#include <fmt/format.h>

#include <string_view>
#include <utility>

#include "json/read.h"
#include "json/write.h"

namespace kelmo::databases {

namespace {

using records::DatabaseRecord;
using records::PropertyRecord;
using records::ViewRecord;

// Must stay in the order in which row_to_property_record reads: config is the fifth column and the
// fifth target there.
constexpr std::string_view PROPERTY_COLUMNS =
    "id, database_id, name, type, config, position, created_at";
constexpr std::string_view VIEW_COLUMNS =
    "id, database_id, name, type, config, position, created_by, created_at, updated_at";

// One constant statement per key column: the column is never taken from outside.
constexpr std::string_view DATABASE_BY_ID_SQL =
    "SELECT id, workspace_id, page_id, title, created_by, created_at, updated_at\n"
    "             FROM databases WHERE id = ?1";
// Same columns in the same order as the select by id, since row_to_database_head maps the result
// of both.
constexpr std::string_view DATABASE_BY_PAGE_SQL =
    "SELECT id, workspace_id, page_id, title, created_by, created_at, updated_at\n"
    "             FROM databases WHERE page_id = ?1";

constexpr std::string_view INSERT_PROPERTY_SQL =
    "INSERT INTO database_properties (id, database_id, name, type, config, position,\n"
    "                                 created_at)\n"
    "         VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)";
constexpr std::string_view INSERT_VIEW_SQL =
    "INSERT INTO database_views (id, database_id, name, type, config, position, created_by,\n"
    "                            created_at, updated_at)\n"
    "         VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)";

// Formatted on the first call and kept for the life of the program, so the returned reference
// stays valid; C++ makes that first initialisation safe between threads.
const std::string& properties_of_database_sql() {
  static const std::string sql = fmt::format(
      "SELECT {} FROM database_properties WHERE database_id = ?1\n             ORDER BY position "
      "ASC",
      PROPERTY_COLUMNS);
  return sql;
}

const std::string& views_of_database_sql() {
  static const std::string sql = fmt::format(
      "SELECT {} FROM database_views WHERE database_id = ?1\n             ORDER BY position ASC",
      VIEW_COLUMNS);
  return sql;
}

const std::string& property_by_id_sql() {
  static const std::string sql =
      fmt::format("SELECT {} FROM database_properties WHERE id = ?1", PROPERTY_COLUMNS);
  return sql;
}

const std::string& view_by_id_sql() {
  static const std::string sql =
      fmt::format("SELECT {} FROM database_views WHERE id = ?1", VIEW_COLUMNS);
  return sql;
}

// Fills the database's own columns only; load_database_record adds the two lists afterwards.
Result<DatabaseRecord> row_to_database_head(const db::Row& row) {
  DatabaseRecord database;
  auto read =
      row.read_into(&database.id, &database.workspace_id, &database.page_id, &database.title,
                    &database.created_by, &database.created_at, &database.updated_at);
  if (!read) return std::unexpected(std::move(read.error()));
  return database;
}

}  // namespace

// Runs three separate selects, so only a transaction held by the caller makes them see one state
// of the file.
Result<DatabaseRecord> load_database_record(db::Connection& conn, DatabaseKey key_column,
                                            const std::string& key) {
  const std::string_view sql =
      key_column == DatabaseKey::Id ? DATABASE_BY_ID_SQL : DATABASE_BY_PAGE_SQL;
  auto database = conn.query_row(sql, {key}, row_to_database_head);
  if (!database) return database;
  // By the id found, not the key: a lookup by page names the page.
  auto properties =
      conn.query_all(properties_of_database_sql(), {database->id}, row_to_property_record);
  if (!properties) return std::unexpected(std::move(properties.error()));
  auto views = conn.query_all(views_of_database_sql(), {database->id}, row_to_view_record);
  if (!views) return std::unexpected(std::move(views.error()));
  // Attached only once both reads have succeeded: a failure in either returns its error, never a
  // database with part of its lists.
  database->properties = std::move(*properties);
  database->views = std::move(*views);
  return database;
}

Result<PropertyRecord> load_property_record(db::Connection& conn, const std::string& property_id) {
  return conn.query_row(property_by_id_sql(), {property_id}, row_to_property_record);
}

Result<ViewRecord> load_view_record(db::Connection& conn, const std::string& view_id) {
  return conn.query_row(view_by_id_sql(), {view_id}, row_to_view_record);
}

Status insert_property(db::Connection& conn, const std::string& database_id,
                       const PropertyRecord& property) {
  const std::string config = to_json_text(property.config);
  // Values bind by position, ?1 to ?7, and a list of another length is refused before the
  // statement runs. ?2 takes the argument, not property.database_id.
  auto inserted =
      conn.execute(INSERT_PROPERTY_SQL, {property.id, database_id, property.name, property.type,
                                         config, property.position, property.created_at});
  // The count of changed rows that execute returns is dropped; callers learn only success or the
  // error.
  if (!inserted) return std::unexpected(std::move(inserted.error()));
  return {};
}

Status insert_view(db::Connection& conn, const std::string& database_id, const ViewRecord& view) {
  const std::string config = to_json_text(view.config);
  auto inserted = conn.execute(INSERT_VIEW_SQL,
                               {view.id, database_id, view.name, view.type, config, view.position,
                                view.created_by, view.created_at, view.updated_at});
  if (!inserted) return std::unexpected(std::move(inserted.error()));
  return {};
}

Result<PropertyRecord> row_to_property_record(const db::Row& row) {
  PropertyRecord property;
  std::string config;
  auto read = row.read_into(&property.id, &property.database_id, &property.name, &property.type,
                            &config, &property.position, &property.created_at);
  if (!read) return std::unexpected(std::move(read.error()));
  // Unreadable config costs only the config: the row still loads, and so does the list it belongs
  // to.
  property.config = parse_json_or_empty_object(config);
  return property;
}

Result<ViewRecord> row_to_view_record(const db::Row& row) {
  ViewRecord view;
  std::string config;
  // Nine targets against a property's seven: created_by comes before created_at, and updated_at is
  // last.
  auto read = row.read_into(&view.id, &view.database_id, &view.name, &view.type, &config,
                            &view.position, &view.created_by, &view.created_at, &view.updated_at);
  if (!read) return std::unexpected(std::move(read.error()));
  view.config = parse_json_or_empty_object(config);
  return view;
}

}  // namespace kelmo::databases
