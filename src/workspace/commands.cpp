// The operations are filled in by the issues that build them; until then each answers that it
// is not available.
#include "workspace/commands.h"

#include "support/not_available.h"

namespace kelmo::workspace {

Status cache_user(db::DbPool&, const records::UserRecord&) { return not_available("cache_user"); }

Result<records::UserRecord> get_cached_user(db::DbPool&) {
  return not_available("get_cached_user");
}

Status cache_workspace(db::DbPool&, const records::WorkspaceRecord&) {
  return not_available("cache_workspace");
}

Status cache_workspaces(db::DbPool&, const std::vector<records::WorkspaceRecord>&) {
  return not_available("cache_workspaces");
}

Result<records::WorkspaceRecord> get_cached_workspace(db::DbPool&, const std::string&) {
  return not_available("get_cached_workspace");
}

Result<std::vector<records::WorkspaceRecord>> get_cached_workspaces(db::DbPool&) {
  return not_available("get_cached_workspaces");
}

Status cache_favorites(db::DbPool&, const std::vector<records::FavoriteRecord>&) {
  return not_available("cache_favorites");
}

Result<std::vector<records::FavoriteRecord>> get_cached_favorites(db::DbPool&) {
  return not_available("get_cached_favorites");
}

Result<records::FavoriteRecord> add_favorite_locally(db::DbPool&, const records::FavoriteRecord&) {
  return not_available("add_favorite_locally");
}

Status remove_favorite_locally(db::DbPool&, const std::string&) {
  return not_available("remove_favorite_locally");
}

Status clear_local_cache(db::DbPool&) { return not_available("clear_local_cache"); }

}  // namespace kelmo::workspace
