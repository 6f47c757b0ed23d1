// The workspace, user and favorites commands, and the cache reset at sign-out.
#pragma once

#include <string>
#include <vector>

#include "db/pool.h"
#include "records/workspace_records.h"
#include "support/result.h"

namespace kelmo::workspace {

Status cache_user(db::DbPool& db, const records::UserRecord& user);
Result<records::UserRecord> get_cached_user(db::DbPool& db);

Status cache_workspace(db::DbPool& db, const records::WorkspaceRecord& workspace);
Status cache_workspaces(db::DbPool& db, const std::vector<records::WorkspaceRecord>& workspaces);
Result<records::WorkspaceRecord> get_cached_workspace(db::DbPool& db,
                                                      const std::string& workspace_id);
Result<std::vector<records::WorkspaceRecord>> get_cached_workspaces(db::DbPool& db);

Status cache_favorites(db::DbPool& db, const std::vector<records::FavoriteRecord>& favorites);
Result<std::vector<records::FavoriteRecord>> get_cached_favorites(db::DbPool& db);
Result<records::FavoriteRecord> add_favorite_locally(db::DbPool& db,
                                                     const records::FavoriteRecord& favorite);
Status remove_favorite_locally(db::DbPool& db, const std::string& page_id);

Status clear_local_cache(db::DbPool& db);

}  // namespace kelmo::workspace
