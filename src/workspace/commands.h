// The workspace, user and favorites commands, and the cache reset at sign-out.
//
// The three sets have no dirty flag and nothing is merged: a refresh replaces the whole cached
// set (one row for cache_workspace) in one transaction, and a failure leaves the set as it was.
// Favorites can also change offline; those edits queue their sync entry with the change.
// Errors are the pool's time-out text or SQLite's text, unchanged; a lookup of one record that
// finds nothing answers "Query returned no rows".
//
// Thread-safety: every command may run on any thread; each holds one pooled connection until
// it answers.
#pragma once

#include <string>
#include <vector>

#include "db/pool.h"
#include "records/workspace_records.h"
#include "support/result.h"

namespace kelmo::workspace {

// Keeps `user` as the only cached user, without its time stamps (read back empty).
Status cache_user(db::DbPool& db, const records::UserRecord& user);
Result<records::UserRecord> get_cached_user(db::DbPool& db);

// Writes one workspace, replacing a cached one of the same id; the others stay.
Status cache_workspace(db::DbPool& db, const records::WorkspaceRecord& workspace);
// Replaces the cached list; of two records with one id the later wins.
Status cache_workspaces(db::DbPool& db, const std::vector<records::WorkspaceRecord>& workspaces);
Result<records::WorkspaceRecord> get_cached_workspace(db::DbPool& db,
                                                      const std::string& workspace_id);
// Every cached workspace, by name in byte order.
Result<std::vector<records::WorkspaceRecord>> get_cached_workspaces(db::DbPool& db);

// Replaces every cached favorite (those added offline too); two of one id fail it.
Status cache_favorites(db::DbPool& db, const std::vector<records::FavoriteRecord>& favorites);
// Every cached favorite, by position.
Result<std::vector<records::FavoriteRecord>> get_cached_favorites(db::DbPool& db);
// Stores the favorite after the last one (position: highest + 1, or 1), stamped now, and
// queues addFavorite; answers it as stored.
Result<records::FavoriteRecord> add_favorite_locally(db::DbPool& db,
                                                     const records::FavoriteRecord& favorite);
// Deletes every favorite of the page and queues one removeFavorite, naming one of them (or the
// page, when it had none).
Status remove_favorite_locally(db::DbPool& db, const std::string& page_id);

// Empties every table of the cache, one statement at a time without a transaction: a failure
// part-way leaves the tables emptied before it empty. Files on disk stay; the queue's ids are
// not reused afterwards.
Status clear_local_cache(db::DbPool& db);

}  // namespace kelmo::workspace
