// The database commands: cached databases with their properties and views, their rows, and
// local edits of databases, properties, views and rows.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "db/pool.h"
#include "json/read.h"
#include "records/database_records.h"
#include "support/result.h"

namespace kelmo::databases {

// Stores the record under its id, in place if it is already there. Its properties and views
// replace the stored ones entirely; its rows are not touched.
Status cache_database(db::DbPool& db, const records::DatabaseRecord& database);
Result<records::DatabaseRecord> get_cached_database(db::DbPool& db, const std::string& database_id);
Result<records::DatabaseRecord> get_cached_database_by_page(db::DbPool& db,
                                                            const std::string& page_id);
// The records are read from one consistent snapshot, in no defined order. A workspace without
// databases gives an empty list.
Result<std::vector<records::DatabaseRecord>> get_cached_databases(db::DbPool& db,
                                                                  const std::string& workspace_id);
// Also creates the page that holds the database, a first text property and a first table view. The
// caller chooses all four ids, and the same ids are stored and queued. Most parameters are plain
// strings, so a swapped pair would compile.
Result<records::DatabaseRecord> create_database_locally(
    db::DbPool& db, const std::string& database_id, const std::string& page_id,
    const std::string& workspace_id, const std::string& title,
    const std::optional<std::string>& parent_id, const std::string& name_property_id,
    const std::string& default_view_id, const std::string& created_by);

// The new property is placed by the highest position already used in the database.
Result<records::PropertyRecord> create_property_locally(
    db::DbPool& db, const std::string& property_id, const std::string& database_id,
    const std::string& name, const std::string& property_type, const nlohmann::json& config);
// Fields that the patch leaves unset keep their stored values.
Result<records::PropertyRecord> update_property_locally(db::DbPool& db,
                                                        const std::string& database_id,
                                                        const std::string& property_id,
                                                        const records::PropertyPatch& params);
// Cells and view configs may still name the property afterwards, so readers must cope with ids
// that match no property.
Status delete_property_locally(db::DbPool& db, const std::string& database_id,
                               const std::string& property_id);

Result<records::ViewRecord> create_view_locally(db::DbPool& db, const std::string& view_id,
                                                const std::string& database_id,
                                                const std::string& name,
                                                const std::string& view_type,
                                                const nlohmann::json& config,
                                                const std::string& created_by);
// Changes the name and the config as far as they are given, and moves updated_at even for an empty
// patch.
Result<records::ViewRecord> update_view_locally(db::DbPool& db, const std::string& database_id,
                                                const std::string& view_id,
                                                const records::ViewPatch& params);
Status delete_view_locally(db::DbPool& db, const std::string& database_id,
                           const std::string& view_id);

Status cache_database_row(db::DbPool& db, const std::string& database_id,
                          const records::RowRecord& row);
// Replaces the cached rows of the database, except those with unsynced local edits. It is all or
// nothing: a row that cannot be read or written leaves the table as it was.
Status cache_database_rows(db::DbPool& db, const std::string& database_id,
                           const LazyList<records::RowRecord>& rows);
Result<std::vector<records::RowRecord>> get_cached_database_rows(db::DbPool& db,
                                                                 const std::string& database_id);
Result<records::RowRecord> create_row_locally(db::DbPool& db, const std::string& row_id,
                                              const std::string& database_id,
                                              const nlohmann::json& cells,
                                              const std::string& created_by);
// `cells` is a patch: keys it does not name keep their value, and a null is stored as null rather
// than removing the key. Without a position the row stays in its place.
Result<records::RowRecord> update_row_locally(db::DbPool& db, const std::string& database_id,
                                              const std::string& row_id,
                                              const nlohmann::json& cells,
                                              std::optional<double> position);
// database_id is sent along with the queued delete; row_id identifies the row.
Status delete_row_locally(db::DbPool& db, const std::string& database_id,
                          const std::string& row_id);

}  // namespace kelmo::databases
