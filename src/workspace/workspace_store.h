// Rows of `workspaces` and `favorites` and the records they become: the writes and the row
// mappers that more than one workspace command uses.
//
// Every function works on the caller's connection and opens no transaction of its own, so it
// runs inside the caller's transaction when there is one. Errors are SQLite's texts, unchanged,
// or the row reader's conversion texts (db/connection.h).
//
// Thread-safety: as the connection's (one thread at a time).
#pragma once

#include "db/connection.h"
#include "records/workspace_records.h"
#include "support/result.h"

namespace kelmo::workspace {

// Writes one workspace with INSERT OR REPLACE: a row with the same id is replaced (and its
// `cached_at` renewed), every other row stays.
Status write_workspace(db::Connection& conn, const records::WorkspaceRecord& workspace);

// A row of a select of id, name, slug, owner_id, role, created_at, updated_at.
Result<records::WorkspaceRecord> row_to_workspace_record(const db::Row& row);

// How a favorite whose id is already stored is written.
enum class OnExisting {
  Fail,     // the primary key refuses it
  Replace,  // it takes the stored favorite's place
};

// Writes the nine fields of `favorite` as they are.
Status insert_favorite(db::Connection& conn, const records::FavoriteRecord& favorite,
                       OnExisting on_existing);

// A row of a select of the nine favorite columns in the record's field order.
Result<records::FavoriteRecord> row_to_favorite_record(const db::Row& row);

}  // namespace kelmo::workspace
