/*
 * Turns workspace and favorite records into table rows and back. Values are matched by place
 * alone: the writers bind fields to ?1, ?2 and so on, and the mappers read columns in select
 * order. A new or moved column therefore has to change in the SQL, the bind list, the mapper and
 * the selects in commands.cpp together.
 */
#include "workspace/workspace_store.h"

#include <string_view>

namespace kelmo::workspace {

namespace {

// REPLACE deletes the old row and inserts a new one, so a column not listed here takes its default
// instead of keeping its value.
constexpr std::string_view WRITE_WORKSPACE_SQL =
    "INSERT OR REPLACE INTO workspaces (id, name, slug, owner_id, role, created_at, updated_at)\n"
    "         VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)";

constexpr std::string_view INSERT_FAVORITE_SQL =
    "INSERT INTO favorites (id, user_id, page_id, position, page_title, page_icon, page_type,\n"
    "                       page_workspace_id, created_at)\n"
    "         VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)";

// Same parameter order as the plain insert, because insert_favorite binds one list for both.
constexpr std::string_view REPLACE_FAVORITE_SQL =
    "INSERT OR REPLACE INTO favorites (id, user_id, page_id, position, page_title, page_icon,\n"
    "                                  page_type, page_workspace_id, created_at)\n"
    "         VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)";

// Drops the count from execute and keeps only success or the error text.
Status as_status(Result<std::int64_t> changed) {
  if (!changed) return std::unexpected(std::move(changed.error()));
  return {};
}

}  // namespace

Status write_workspace(db::Connection& conn, const records::WorkspaceRecord& workspace) {
  return as_status(conn.execute(WRITE_WORKSPACE_SQL,
                                {workspace.id, workspace.name, workspace.slug, workspace.owner_id,
                                 workspace.role, workspace.created_at, workspace.updated_at}));
}

Result<records::WorkspaceRecord> row_to_workspace_record(const db::Row& row) {
  records::WorkspaceRecord workspace;
  // A failed read returns the error, and the partly filled record is discarded.
  auto read = row.read_into(&workspace.id, &workspace.name, &workspace.slug, &workspace.owner_id,
                            &workspace.role, &workspace.created_at, &workspace.updated_at);
  if (!read) return std::unexpected(std::move(read.error()));
  return workspace;
}

Status insert_favorite(db::Connection& conn, const records::FavoriteRecord& favorite,
                       OnExisting on_existing) {
  // A refresh passes Fail, so a repeated id rolls back the whole set; a local add passes Replace
  // and overwrites the stored favorite.
  const std::string_view sql =
      on_existing == OnExisting::Replace ? REPLACE_FAVORITE_SQL : INSERT_FAVORITE_SQL;
  return as_status(conn.execute(
      sql,
      {favorite.id, favorite.user_id, favorite.page_id, favorite.position, favorite.page_title,
       favorite.page_icon, favorite.page_type, favorite.page_workspace_id, favorite.created_at}));
}

Result<records::FavoriteRecord> row_to_favorite_record(const db::Row& row) {
  records::FavoriteRecord favorite;
  // Two columns of one type swapped in a select would raise no error here, only land in each
  // other's fields.
  auto read = row.read_into(&favorite.id, &favorite.user_id, &favorite.page_id, &favorite.position,
                            &favorite.page_title, &favorite.page_icon, &favorite.page_type,
                            &favorite.page_workspace_id, &favorite.created_at);
  if (!read) return std::unexpected(std::move(read.error()));
  return favorite;
}

}  // namespace kelmo::workspace
