// Rows of `databases`, `database_properties` and `database_views` and the records they become:
// the load of a whole database with its properties and views, the loads of one property or
// view, their row mappers, and the inserts that storing a database and the local creates share.
//
// Every function works on the caller's connection and opens no transaction of its own, so it
// runs inside the caller's transaction when there is one. Errors are SQLite's texts, unchanged,
// or the row reader's conversion texts (db/connection.h).
//
// Thread-safety: as the connection's (one thread at a time).
#pragma once

#include <string>

#include "db/connection.h"
#include "records/database_records.h"
#include "support/result.h"

namespace kelmo::databases {

// The column of `databases` a database is looked up by.
enum class DatabaseKey {
  Id,      // its own id
  PageId,  // the page that stands for it
};

// The database whose key column holds `key`, with its properties and views, each list by
// position. Of several databases on one page, the first the query finds. "Query returned no
// rows" when none matches.
Result<records::DatabaseRecord> load_database_record(db::Connection& conn, DatabaseKey key_column,
                                                     const std::string& key);

// The property or view with that id; "Query returned no rows" when it is not cached.
Result<records::PropertyRecord> load_property_record(db::Connection& conn,
                                                     const std::string& property_id);
Result<records::ViewRecord> load_view_record(db::Connection& conn, const std::string& view_id);

// Plain inserts, so an id already in use fails ("UNIQUE constraint failed: ..."). The row goes
// under `database_id`, not under the record's own `database_id`; `config` is stored as compact
// JSON text.
Status insert_property(db::Connection& conn, const std::string& database_id,
                       const records::PropertyRecord& property);
Status insert_view(db::Connection& conn, const std::string& database_id,
                   const records::ViewRecord& view);

// A row of a property select (id, database_id, name, type, config, position, created_at) or a
// view select (id, database_id, name, type, config, position, created_by, created_at,
// updated_at). Config text that is not valid JSON reads as {}.
Result<records::PropertyRecord> row_to_property_record(const db::Row& row);
Result<records::ViewRecord> row_to_view_record(const db::Row& row);

}  // namespace kelmo::databases
