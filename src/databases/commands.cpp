/*
 * Keeps databases, their properties, views and rows in SQLite, both as copies of what the service
 * holds and as edits made locally. The cache functions write a whole record or list in one
 * transaction, and the getters read it back through the shared loaders. Each local edit goes
 * through sync::run_local_edit: a first callback changes the tables and supplies the queue entry
 * that describes the change, and for creates and updates a second callback reads the record back
 * as the answer. Rows carry a dirty flag that joins the two halves: local edits set it, and
 * refreshing the cached rows spares the rows that have it.
 */
#include "databases/commands.h"

#include <list>
#include <string_view>
#include <utility>

#include "databases/database_store.h"
#include "databases/row_store.h"
#include "db/table_kit.h"
#include "db/transaction.h"
#include "json/read.h"
#include "json/write.h"
#include "records/timestamp.h"
#include "sync/local_edit.h"

namespace kelmo::databases {

namespace {

using records::DatabaseRecord;
using records::json;
using records::PropertyRecord;
using records::RowRecord;
using records::ViewRecord;
using sync::QueueEntry;
using sync::SyncOperation;

// A database stored again keeps its row: it is updated in place, never replaced, because
// deleting it would cascade to its rows, rows with unsynced local edits included.
constexpr std::string_view UPSERT_DATABASE_SQL =
    "INSERT INTO databases (id, workspace_id, page_id, title, created_by, created_at,\n"
    "                       updated_at)\n"
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)\n"
    "ON CONFLICT(id) DO UPDATE SET\n"
    "    workspace_id = excluded.workspace_id,\n"
    "    page_id = excluded.page_id,\n"
    "    title = excluded.title,\n"
    "    created_by = excluded.created_by,\n"
    "    created_at = excluded.created_at,\n"
    "    updated_at = excluded.updated_at,\n"
    "    cached_at = datetime('now')";
// Properties and views, unlike the database's own row, are deleted and inserted again on each
// store, so one that the new record does not list disappears.
constexpr std::string_view DELETE_PROPERTIES_OF_DATABASE_SQL =
    "DELETE FROM database_properties WHERE database_id = ?1";
constexpr std::string_view DELETE_VIEWS_OF_DATABASE_SQL =
    "DELETE FROM database_views WHERE database_id = ?1";
// There is no ORDER BY, so the order of the resulting list is not defined.
constexpr std::string_view DATABASE_IDS_OF_WORKSPACE_SQL =
    "SELECT id FROM databases WHERE workspace_id = ?1";

// The timestamp ?6 fills both created_at and updated_at, so a new page starts with the two equal.
// The literal 1 at the end marks the page dirty from the start.
constexpr std::string_view INSERT_LOCAL_DATABASE_PAGE_SQL =
    "INSERT INTO pages (id, workspace_id, parent_id, title, icon, cover_image, content,\n"
    "                   position, page_type, page_width, created_by, created_at, updated_at,\n"
    "                   dirty)\n"
    "         VALUES (?1, ?2, ?3, ?4, '', '', NULL, 0, 'database', 'lg', ?5, ?6, ?6, 1)";
// page_id ties the database to the page inserted just before it, and ?6 again serves both
// timestamps.
constexpr std::string_view INSERT_LOCAL_DATABASE_SQL =
    "INSERT INTO databases (id, workspace_id, page_id, title, created_by, created_at,\n"
    "                       updated_at)\n"
    "         VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?6)";

// MAX over no rows is NULL. COALESCE turns that into 0, so a database without properties still
// yields a number to count from; the view and row queries below do the same.
constexpr std::string_view MAX_PROPERTY_POSITION_SQL =
    "SELECT COALESCE(MAX(position), 0) FROM database_properties WHERE database_id = ?1";
constexpr std::string_view MAX_VIEW_POSITION_SQL =
    "SELECT COALESCE(MAX(position), 0) FROM database_views WHERE database_id = ?1";
constexpr std::string_view MAX_ROW_POSITION_SQL =
    "SELECT COALESCE(MAX(position), 0) FROM database_rows WHERE database_id = ?1";

// Only rows without unsynced local edits may go: a dirty row holds changes that the service may
// not have yet.
constexpr std::string_view DELETE_CLEAN_ROWS_SQL =
    "DELETE FROM database_rows WHERE database_id = ?1 AND dirty = 0";
// The row starts dirty, which protects it from DELETE_CLEAN_ROWS_SQL. server_updated_at is not
// listed, so it gets the column's default.
constexpr std::string_view INSERT_LOCAL_ROW_SQL =
    "INSERT INTO database_rows (id, database_id, cells, position, created_by, created_at,\n"
    "                           updated_at, dirty)\n"
    "         VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?6, 1)";
constexpr std::string_view STORED_ROW_SQL =
    "SELECT cells, server_updated_at FROM database_rows WHERE id = ?1";

// Where a new property, view or row of the database goes. A failed read costs only the order,
// so the item then goes to 1 rather than failing the edit.
double next_position_in(db::Connection& conn, std::string_view max_sql,
                        const std::string& database_id) {
  return db::next_position(conn, max_sql, {database_id}).value_or(1.0);
}

// Drops whatever a successful statement returns and keeps just success or the error, so that the
// result can be passed on from a function returning Status.
Status execute(db::Connection& conn, std::string_view sql, db::ParamList values) {
  auto done = conn.execute(sql, values);
  if (!done) return std::unexpected(std::move(done.error()));
  return {};
}

// The first view of a database created offline shows its one property, unfiltered, unsorted.
json default_view_config(const std::string& name_property_id) {
  // The view refers to the property by id, so renaming the property leaves the config valid. For
  // the id "p1" the result is {"visible_properties": ["p1"], "filters": [], "sorts": []}. The
  // json::array() calls matter: a default-constructed json would be null instead of an empty list.
  return {{"visible_properties", json::array({name_property_id})},
          {"filters", json::array()},
          {"sorts", json::array()}};
}

// The stored cells of a row and the service's version it was last stored from.
struct StoredRow {
  std::string cells;
  // Empty when the column is NULL; update_row_locally then queues no base version.
  std::optional<std::string> server_updated_at;
};

// The targets are filled in column order, so they must follow the SELECT list of STORED_ROW_SQL:
// cells first, then server_updated_at.
Result<StoredRow> row_to_stored_row(const db::Row& row) {
  StoredRow stored;
  auto read = row.read_into(&stored.cells, &stored.server_updated_at);
  if (!read) return std::unexpected(std::move(read.error()));
  return stored;
}

// The UPDATE of a property or view patch and the `params` it queues: each field that the patch
// gives sets the column of its name and is recorded under that name, as given.
class PatchedColumns {
 public:
  // Column names become part of the SQL text while values are bound to the placeholder, so pass
  // fixed names as `column`, never input.
  explicit PatchedColumns(std::string_view table) : update_(table) {}

  // An absent value leaves the column out of both the UPDATE and the queued params. An empty
  // string is a value like another: it sets the column to '' and is queued as "".
  void set(std::string_view column, const std::optional<std::string>& value) {
    if (!value) return;
    update_.set(std::string(column) + " = ?", *value);
    sent_[std::string(column)] = *value;
  }
  // Stored as its JSON text.
  void set(std::string_view column, const std::optional<json>& value) {
    if (!value) return;
    // emplace_back returns a reference to the new text, and a std::list never moves its elements,
    // so that reference holds when a later set adds another text. A std::vector could move its
    // strings as it grows and leave the earlier binding dangling.
    update_.set(std::string(column) + " = ?", texts_.emplace_back(to_json_text(*value)));
    // The queue gets the JSON value itself, not its text, so config appears in the params as a
    // nested object rather than as a quoted string.
    sent_[std::string(column)] = *value;
  }

  // A column set directly on this update is written to the table but not recorded in the params;
  // update_view_locally uses that for updated_at.
  db::PatchUpdate& update() { return update_; }
  // Moves the recorded fields out, so call it once, after the last set.
  json take_sent() { return std::move(sent_); }

 private:
  db::PatchUpdate update_;
  // Starts as an object so that a patch without fields is queued as {} and not as null.
  json sent_ = json::object();
  std::list<std::string> texts_;  // bound by the update, so kept until it has run
};

// A cell patch sets each key it names, replacing the stored value whole (a null included);
// the cells it does not name stay. Only an object patches an object: anything else leaves the
// stored cells as they are.
void merge_cells(json& stored, const json& patch) {
  // The merge goes one level deep. Stored {"a": 1, "b": 2} with the patch {"b": null, "c": 3}
  // becomes {"a": 1, "b": null, "c": 3}; a nested object under a key is replaced, not merged.
  if (!stored.is_object() || !patch.is_object()) return;
  for (const auto& [key, value] : patch.items()) stored[key] = value;
}

}  // namespace

// ---- cached databases -------------------------------------------------------------------------

Status cache_database(db::DbPool& db, const DatabaseRecord& database) {
  return db.with_connection([&](db::Connection& conn) {
    // All the steps share one transaction, because a failure between the deletes and the inserts
    // would otherwise leave the database without its properties or views.
    return db::with_transaction(conn, [&](db::Connection& tx) -> Status {
      // The database row is written first, so that a new database exists before properties and
      // views that carry its id are inserted.
      if (auto written =
              execute(tx, UPSERT_DATABASE_SQL,
                      {database.id, database.workspace_id, database.page_id, database.title,
                       database.created_by, database.created_at, database.updated_at});
          !written) {
        return written;
      }
      // Clearing before inserting also lets the record bring back the same property ids without
      // meeting their old rows.
      if (auto cleared = execute(tx, DELETE_PROPERTIES_OF_DATABASE_SQL, {database.id}); !cleared) {
        return cleared;
      }
      for (const auto& property : database.properties) {
        if (auto inserted = insert_property(tx, database.id, property); !inserted) return inserted;
      }
      if (auto cleared = execute(tx, DELETE_VIEWS_OF_DATABASE_SQL, {database.id}); !cleared) {
        return cleared;
      }
      for (const auto& view : database.views) {
        if (auto inserted = insert_view(tx, database.id, view); !inserted) return inserted;
      }
      return {};
    });
  });
}

Result<DatabaseRecord> get_cached_database(db::DbPool& db, const std::string& database_id) {
  return db.with_connection([&](db::Connection& conn) {
    return load_database_record(conn, DatabaseKey::Id, database_id);
  });
}

// Differs from get_cached_database just in the key that selects the row; the same loader builds
// the record, so a change there reaches both.
Result<DatabaseRecord> get_cached_database_by_page(db::DbPool& db, const std::string& page_id) {
  return db.with_connection([&](db::Connection& conn) {
    return load_database_record(conn, DatabaseKey::PageId, page_id);
  });
}

Result<std::vector<DatabaseRecord>> get_cached_databases(db::DbPool& db,
                                                         const std::string& workspace_id) {
  return db.with_connection([&](db::Connection& conn) -> Result<std::vector<DatabaseRecord>> {
    // One read snapshot for the list and every database in it, so that a database stored or
    // removed meanwhile on another connection cannot fail the list half-way.
    auto snapshot = db::Transaction::begin(conn, db::TransactionKind::Deferred);
    if (!snapshot) return std::unexpected(std::move(snapshot.error()));
    // Only the ids are collected here. Each database is then loaded by its own call, which keeps
    // the building of a record in one place at the cost of extra queries per database.
    auto ids = conn.query_all(DATABASE_IDS_OF_WORKSPACE_SQL, {workspace_id},
                              db::first_column<std::string>);
    if (!ids) return std::unexpected(std::move(ids.error()));
    std::vector<DatabaseRecord> databases;
    databases.reserve(ids->size());
    for (const auto& id : *ids) {
      auto database = load_database_record(conn, DatabaseKey::Id, id);
      // One database that fails to load fails the whole call; no shortened list is returned that
      // could pass for the full one.
      if (!database) return std::unexpected(std::move(database.error()));
      databases.push_back(std::move(*database));
    }
    // Nothing was written, so the commit merely ends the snapshot. If that fails, the error is
    // returned in place of the list.
    if (auto ended = snapshot->commit(); !ended) return std::unexpected(std::move(ended.error()));
    return databases;
  });
}

// ---- local database, property and view edits ---------------------------------------------------

Result<DatabaseRecord> create_database_locally(
    db::DbPool& db, const std::string& database_id, const std::string& page_id,
    const std::string& workspace_id, const std::string& title,
    const std::optional<std::string>& parent_id, const std::string& name_property_id,
    const std::string& default_view_id, const std::string& created_by) {
  // Taken once, so that the page, the database, its first property and its first view all carry
  // the same time.
  const std::string now = records::now_rfc3339_utc();
  // The page, the database, the property, the view and the queue entry belong to one edit. The
  // first callback does the writes and returns the entry; the second supplies the record that the
  // caller gets.
  return sync::run_local_edit(
      db,
      [&](db::Connection& conn) -> Result<QueueEntry> {
        // The page goes in before the database, whose row refers to it by page_id. An absent
        // parent_id is passed on as an empty optional.
        if (auto page = execute(conn, INSERT_LOCAL_DATABASE_PAGE_SQL,
                                {page_id, workspace_id, parent_id, title, created_by, now});
            !page) {
          return std::unexpected(std::move(page.error()));
        }
        if (auto database = execute(conn, INSERT_LOCAL_DATABASE_SQL,
                                    {database_id, workspace_id, page_id, title, created_by, now});
            !database) {
          return std::unexpected(std::move(database.error()));
        }
        // Position 0 is also what MAX_PROPERTY_POSITION_SQL reports while this is the only
        // property, so the next one is placed relative to it.
        const PropertyRecord name{.id = name_property_id,
                                  .database_id = database_id,
                                  .name = "Name",
                                  .type = "text",
                                  .config = json::object(),
                                  .position = 0,
                                  .created_at = now};
        if (auto inserted = insert_property(conn, database_id, name); !inserted) {
          return std::unexpected(std::move(inserted.error()));
        }
        // The config names the property inserted just above, so both must use the same
        // name_property_id.
        const ViewRecord view{.id = default_view_id,
                              .database_id = database_id,
                              .name = "Default view",
                              .type = "table",
                              .config = default_view_config(name_property_id),
                              .position = 0,
                              .created_by = created_by,
                              .created_at = now,
                              .updated_at = now};
        if (auto inserted = insert_view(conn, database_id, view); !inserted) {
          return std::unexpected(std::move(inserted.error()));
        }
        // The ids of the property and the view are sent, but not their names, types or configs.
        // The database's own id is not in the payload either: it is the id of the queue entry.
        json payload = {{"workspace_id", workspace_id},
                        {"title", title},
                        {"parent_id", parent_id ? json(*parent_id) : json(nullptr)},
                        {"page_id", page_id},
                        {"name_property_id", name_property_id},
                        {"default_view_id", default_view_id}};
        return QueueEntry{SyncOperation::CreateDatabase, database_id, std::move(payload)};
      },
      [&](db::Connection& conn) {
        return load_database_record(conn, DatabaseKey::Id, database_id);
      });
}

Result<PropertyRecord> create_property_locally(db::DbPool& db, const std::string& property_id,
                                               const std::string& database_id,
                                               const std::string& name,
                                               const std::string& property_type,
                                               const json& config) {
  const std::string now = records::now_rfc3339_utc();
  return sync::run_local_edit(
      db,
      [&](db::Connection& conn) -> Result<QueueEntry> {
        // The position is computed inside the edit, on the connection that also does the insert.
        // It is stored locally and left out of the payload below.
        const PropertyRecord property{
            .id = property_id,
            .database_id = database_id,
            .name = name,
            .type = property_type,
            .config = config,
            .position = next_position_in(conn, MAX_PROPERTY_POSITION_SQL, database_id),
            .created_at = now};
        if (auto inserted = insert_property(conn, database_id, property); !inserted) {
          return std::unexpected(std::move(inserted.error()));
        }
        json payload = {{"database_id", database_id},
                        {"name", name},
                        {"type", property_type},
                        {"config", config}};
        return QueueEntry{SyncOperation::CreateProperty, property_id, std::move(payload)};
      },
      [&](db::Connection& conn) { return load_property_record(conn, property_id); });
}

// The property is found by property_id alone. database_id is not part of the condition and just
// travels in the payload.
Result<PropertyRecord> update_property_locally(db::DbPool& db, const std::string& database_id,
                                               const std::string& property_id,
                                               const records::PropertyPatch& params) {
  return sync::run_local_edit(
      db,
      [&](db::Connection& conn) -> Result<QueueEntry> {
        // The patch object has to outlive execute, since it owns the config text that the UPDATE
        // binds.
        PatchedColumns patch("database_properties");
        patch.set("name", params.name);
        patch.set("type", params.type);
        patch.set("config", params.config);
        // An empty patch runs no UPDATE but is still queued: the read-back below decides
        // whether the property exists.
        if (auto updated = patch.update().execute(conn, "id = ?", {property_id}); !updated) {
          return std::unexpected(std::move(updated.error()));
        }
        // Params hold just the fields given. A patch that sets only the name to "Due" queues
        // {"name": "Due"}, so type and config are not overwritten with old values.
        json payload = {{"database_id", database_id},
                        {"property_id", property_id},
                        {"params", patch.take_sent()}};
        return QueueEntry{SyncOperation::UpdateProperty, property_id, std::move(payload)};
      },
      [&](db::Connection& conn) { return load_property_record(conn, property_id); });
}

Status delete_property_locally(db::DbPool& db, const std::string& database_id,
                               const std::string& property_id) {
  // Cells and view configs that name the property keep it: the service owns that clean-up.
  return sync::run_local_edit(db, [&](db::Connection& conn) {
    // No table is named here: the operation and the id in the entry are what tell delete_locally
    // what to remove. There is no record left to read back, so run_local_edit gets one callback
    // and the answer is a Status.
    return sync::delete_locally(
        conn, {SyncOperation::DeleteProperty, property_id, {{"database_id", database_id}}});
  });
}

Result<ViewRecord> create_view_locally(db::DbPool& db, const std::string& view_id,
                                       const std::string& database_id, const std::string& name,
                                       const std::string& view_type, const json& config,
                                       const std::string& created_by) {
  const std::string now = records::now_rfc3339_utc();
  return sync::run_local_edit(
      db,
      [&](db::Connection& conn) -> Result<QueueEntry> {
        // One timestamp fills created_at and updated_at, so a new view starts with the two equal.
        const ViewRecord view{
            .id = view_id,
            .database_id = database_id,
            .name = name,
            .type = view_type,
            .config = config,
            .position = next_position_in(conn, MAX_VIEW_POSITION_SQL, database_id),
            .created_by = created_by,
            .created_at = now,
            .updated_at = now};
        if (auto inserted = insert_view(conn, database_id, view); !inserted) {
          return std::unexpected(std::move(inserted.error()));
        }
        // created_by and the position are stored locally but not queued.
        json payload = {
            {"database_id", database_id}, {"name", name}, {"type", view_type}, {"config", config}};
        return QueueEntry{SyncOperation::CreateView, view_id, std::move(payload)};
      },
      [&](db::Connection& conn) { return load_view_record(conn, view_id); });
}

Result<ViewRecord> update_view_locally(db::DbPool& db, const std::string& database_id,
                                       const std::string& view_id,
                                       const records::ViewPatch& params) {
  const std::string now = records::now_rfc3339_utc();
  return sync::run_local_edit(
      db,
      [&](db::Connection& conn) -> Result<QueueEntry> {
        PatchedColumns patch("database_views");
        // Set on the update itself, so the local time reaches the table but not the queued params.
        // It also means that an empty view patch still runs an UPDATE and moves updated_at, unlike
        // an empty property patch.
        patch.update().set("updated_at = ?", now);
        patch.set("name", params.name);
        patch.set("config", params.config);
        if (auto updated = patch.update().execute(conn, "id = ?", {view_id}); !updated) {
          return std::unexpected(std::move(updated.error()));
        }
        // take_sent comes after the UPDATE has run, when no further field can be added to the
        // patch.
        json payload = {
            {"database_id", database_id}, {"view_id", view_id}, {"params", patch.take_sent()}};
        return QueueEntry{SyncOperation::UpdateView, view_id, std::move(payload)};
      },
      [&](db::Connection& conn) { return load_view_record(conn, view_id); });
}

Status delete_view_locally(db::DbPool& db, const std::string& database_id,
                           const std::string& view_id) {
  return sync::run_local_edit(db, [&](db::Connection& conn) {
    return sync::delete_locally(
        conn, {SyncOperation::DeleteView, view_id, {{"database_id", database_id}}});
  });
}

// ---- rows -------------------------------------------------------------------------------------

Status cache_database_row(db::DbPool& db, const std::string& database_id, const RowRecord& row) {
  return db.with_connection(
      [&](db::Connection& conn) { return upsert_row_record(conn, database_id, row); });
}

// Makes the clean rows match the list. With A clean and B dirty in the table and a list of B and
// C, A is deleted, B keeps its local edit and C is inserted. An empty list leaves just the dirty
// rows.
Status cache_database_rows(db::DbPool& db, const std::string& database_id,
                           const LazyList<RowRecord>& rows) {
  // Each row is written as it is read, inside the one transaction, so a refused row undoes the
  // rows written before it.
  Status stored = db.with_connection([&](db::Connection& conn) {
    return db::with_transaction(conn, [&](db::Connection& tx) -> Status {
      // Rows with local edits stay: here because of dirty = 0, in the list through the writer.
      if (auto cleared = execute(tx, DELETE_CLEAN_ROWS_SQL, {database_id}); !cleared) {
        return cleared;
      }
      // Prepared once and used for each row of the list, after the delete, so that clean rows are
      // written afresh.
      auto writer = RowWriter::prepare(tx);
      if (!writer) return std::unexpected(std::move(writer.error()));
      return rows.for_each([&](RowRecord&& row) { return writer->write(database_id, row); });
    });
  });
  // A row that cannot be read is the answer even when the database failed first.
  if (!stored) return rows.refusal_or(std::move(stored));
  return stored;
}

Result<std::vector<RowRecord>> get_cached_database_rows(db::DbPool& db,
                                                        const std::string& database_id) {
  return db.with_connection([&](db::Connection& conn) {
    // The statement and the row reader belong together: the reader depends on the columns that the
    // statement selects, so change them as a pair.
    return conn.query_all(database_rows_sql(), {database_id}, row_to_row_record);
  });
}

Result<RowRecord> create_row_locally(db::DbPool& db, const std::string& row_id,
                                     const std::string& database_id, const json& cells,
                                     const std::string& created_by) {
  const std::string now = records::now_rfc3339_utc();
  return sync::run_local_edit(
      db,
      [&](db::Connection& conn) -> Result<QueueEntry> {
        const double position = next_position_in(conn, MAX_ROW_POSITION_SQL, database_id);
        // The table stores the cells as JSON text, while the payload below carries the JSON value.
        const std::string cells_text = to_json_text(cells);
        if (auto inserted = execute(conn, INSERT_LOCAL_ROW_SQL,
                                    {row_id, database_id, cells_text, position, created_by, now});
            !inserted) {
          return std::unexpected(std::move(inserted.error()));
        }
        // The local position is not queued, in contrast to update_row_locally, which sends a
        // position when the caller gives one.
        json payload = {{"cells", cells}, {"database_id", database_id}};
        return QueueEntry{SyncOperation::CreateRow, row_id, std::move(payload)};
      },
      [&](db::Connection& conn) { return load_row_record(conn, row_id); });
}

Result<RowRecord> update_row_locally(db::DbPool& db, const std::string& database_id,
                                     const std::string& row_id, const json& cells,
                                     std::optional<double> position) {
  const std::string now = records::now_rfc3339_utc();
  return sync::run_local_edit(
      db,
      [&](db::Connection& conn) -> Result<QueueEntry> {
        // The cells and the conflict base come from one read, and a failed read fails the
        // edit: merging into {} would drop the cells the patch does not name, and a missing
        // base would hide a conflict from the service.
        auto stored = conn.query_row(STORED_ROW_SQL, {row_id}, row_to_stored_row);
        if (!stored) return std::unexpected(std::move(stored.error()));
        json merged = parse_json_or_empty_object(stored->cells);
        // A patch that is not an object changes no cell here, yet the row is still marked dirty
        // and the edit is still queued.
        merge_cells(merged, cells);
        const std::string merged_text = to_json_text(merged);

        db::PatchUpdate update("database_rows");
        // The merged cells are written on each call, even when the patch changes nothing.
        update.set("cells = ?", merged_text);
        // Tests whether a position was given, not its value, so 0.0 is stored like another number
        // and an absent one leaves the row where it is.
        if (position) update.set("position = ?", *position);
        // dirty = 1 keeps the row from being cleared by cache_database_rows. server_updated_at is
        // deliberately not touched: it must go on naming the service's version that the edit
        // started from.
        update.set("updated_at = ?", now).assign("dirty = 1");
        if (auto updated = update.execute(conn, "id = ?", {row_id}); !updated) {
          return std::unexpected(std::move(updated.error()));
        }

        // The patch is queued, not the merged cells. With stored {"a": 1, "b": 2} and the patch
        // {"b": 5}, the table gets {"a": 1, "b": 5} while the queue gets {"b": 5}, so cells the
        // user did not change are not sent as edits.
        json payload = {{"database_id", database_id}, {"cells", cells}};
        if (position) payload["position"] = *position;
        // The base is the stored service version, not the local updated_at. Two edits in a row on
        // a row stored from version T1 both queue T1. Without a stored version the key is left out
        // rather than sent as null.
        if (stored->server_updated_at) payload["base_updated_at"] = *stored->server_updated_at;
        return QueueEntry{SyncOperation::UpdateRow, row_id, std::move(payload)};
      },
      [&](db::Connection& conn) { return load_row_record(conn, row_id); });
}

Status delete_row_locally(db::DbPool& db, const std::string& database_id,
                          const std::string& row_id) {
  return sync::run_local_edit(db, [&](db::Connection& conn) {
    // Unlike an update, the entry carries no base version, just the id of the database that held
    // the row.
    return sync::delete_locally(conn,
                                {SyncOperation::DeleteRow, row_id, {{"database_id", database_id}}});
  });
}

}  // namespace kelmo::databases
