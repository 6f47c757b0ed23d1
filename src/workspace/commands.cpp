#include "workspace/commands.h"

#include <nlohmann/json.hpp>
#include <span>
#include <string_view>
#include <utility>

#include "db/table_kit.h"
#include "db/transaction.h"
#include "records/timestamp.h"
#include "sync/local_edit.h"
#include "workspace/workspace_store.h"

namespace kelmo::workspace {

namespace {

using records::FavoriteRecord;
using records::UserRecord;
using records::WorkspaceRecord;
using sync::QueueEntry;
using sync::SyncOperation;

constexpr std::string_view DELETE_USERS_SQL = "DELETE FROM local_user";
constexpr std::string_view INSERT_USER_SQL =
    "INSERT INTO local_user (id, email, name, is_admin)\n"
    "         VALUES (?1, ?2, ?3, ?4)";
constexpr std::string_view USER_SQL = "SELECT id, email, name, is_admin FROM local_user LIMIT 1";

constexpr std::string_view DELETE_WORKSPACES_SQL = "DELETE FROM workspaces";
constexpr std::string_view WORKSPACE_SQL =
    "SELECT id, name, slug, owner_id, role, created_at, updated_at\n"
    "             FROM workspaces WHERE id = ?1";
// Binary collation: names are listed in byte order, upper case before lower case.
constexpr std::string_view WORKSPACES_SQL =
    "SELECT id, name, slug, owner_id, role, created_at, updated_at\n"
    "             FROM workspaces ORDER BY name ASC";

constexpr std::string_view DELETE_FAVORITES_SQL = "DELETE FROM favorites";
constexpr std::string_view FAVORITES_SQL =
    "SELECT id, user_id, page_id, position, page_title, page_icon, page_type,\n"
    "                page_workspace_id, created_at\n"
    "         FROM favorites ORDER BY position ASC";
constexpr std::string_view MAX_FAVORITE_POSITION_SQL =
    "SELECT COALESCE(MAX(position), 0) FROM favorites";
constexpr std::string_view FAVORITE_OF_PAGE_SQL = "SELECT id FROM favorites WHERE page_id = ?1";
constexpr std::string_view DELETE_PAGE_FAVORITES_SQL = "DELETE FROM favorites WHERE page_id = ?1";

// Sign-out empties every table, one statement at a time, each committing by itself. The
// queue's AUTOINCREMENT counter in sqlite_sequence is left alone, so an id handed out before
// sign-out is never handed out again.
constexpr std::string_view CLEAR_ALL_SQL =
    "DELETE FROM local_user;\n"
    "         DELETE FROM workspaces;\n"
    "         DELETE FROM pages;\n"
    "         DELETE FROM favorites;\n"
    "         DELETE FROM databases;\n"
    "         DELETE FROM database_properties;\n"
    "         DELETE FROM database_rows;\n"
    "         DELETE FROM database_views;\n"
    "         DELETE FROM cached_files;\n"
    "         DELETE FROM sync_queue;";

// A refresh of one whole cached set, in one transaction: every row of the table goes, then
// `write(conn, record)` runs for each record in list order. Any failure rolls back the lot, so
// the set cached before stays.
template <class Records, class Write>
Status replace_set(db::DbPool& pool, std::string_view delete_sql, const Records& records,
                   Write&& write) {
  return pool.with_connection([&](db::Connection& conn) {
    return db::with_transaction(conn, [&](db::Connection& tx) -> Status {
      if (auto deleted = tx.execute(delete_sql); !deleted) {
        return std::unexpected(std::move(deleted.error()));
      }
      for (const auto& record : records) {
        if (auto written = write(tx, record); !written) return written;
      }
      return {};
    });
  });
}

Status write_user(db::Connection& conn, const UserRecord& user) {
  // The record's time stamps are not kept: the table has only the time it was cached.
  auto inserted = conn.execute(INSERT_USER_SQL, {user.id, user.email, user.name, user.is_admin});
  if (!inserted) return std::unexpected(std::move(inserted.error()));
  return {};
}

Result<UserRecord> row_to_user_record(const db::Row& row) {
  UserRecord user;
  auto read = row.read_into(&user.id, &user.email, &user.name, &user.is_admin);
  if (!read) return std::unexpected(std::move(read.error()));
  return user;
}

// Both favorite entries name the page: the replay addresses a favorite by its page.
nlohmann::json favorite_payload(const std::string& page_id) {
  nlohmann::json payload = nlohmann::json::object();
  payload["page_id"] = page_id;
  return payload;
}

}  // namespace

Status cache_user(db::DbPool& db, const UserRecord& user) {
  return replace_set(db, DELETE_USERS_SQL, std::span(&user, 1), write_user);
}

Result<UserRecord> get_cached_user(db::DbPool& db) {
  return db.with_connection(
      [](db::Connection& conn) { return conn.query_row(USER_SQL, {}, row_to_user_record); });
}

Status cache_workspace(db::DbPool& db, const WorkspaceRecord& workspace) {
  return db.with_connection([&](db::Connection& conn) { return write_workspace(conn, workspace); });
}

Status cache_workspaces(db::DbPool& db, const std::vector<WorkspaceRecord>& workspaces) {
  return replace_set(db, DELETE_WORKSPACES_SQL, workspaces, write_workspace);
}

Result<WorkspaceRecord> get_cached_workspace(db::DbPool& db, const std::string& workspace_id) {
  return db.with_connection([&](db::Connection& conn) {
    return conn.query_row(WORKSPACE_SQL, {workspace_id}, row_to_workspace_record);
  });
}

Result<std::vector<WorkspaceRecord>> get_cached_workspaces(db::DbPool& db) {
  return db.with_connection([](db::Connection& conn) {
    return conn.query_all(WORKSPACES_SQL, {}, row_to_workspace_record);
  });
}

Status cache_favorites(db::DbPool& db, const std::vector<FavoriteRecord>& favorites) {
  // A plain insert: two favorites of one id fail the refresh instead of one hiding the other.
  return replace_set(db, DELETE_FAVORITES_SQL, favorites,
                     [](db::Connection& conn, const FavoriteRecord& favorite) {
                       return insert_favorite(conn, favorite, OnExisting::Fail);
                     });
}

Result<std::vector<FavoriteRecord>> get_cached_favorites(db::DbPool& db) {
  return db.with_connection([](db::Connection& conn) {
    return conn.query_all(FAVORITES_SQL, {}, row_to_favorite_record);
  });
}

Result<FavoriteRecord> add_favorite_locally(db::DbPool& db, const FavoriteRecord& favorite) {
  // The front end sends no position or time of its own; the favorite goes last, stamped now.
  FavoriteRecord stored = favorite;
  stored.created_at = records::now_rfc3339_utc();
  return sync::run_local_edit(
      db,
      [&](db::Connection& conn) -> Result<QueueEntry> {
        // A favorite is worth keeping even when the list's end cannot be read: it goes first.
        stored.position = db::next_position(conn, MAX_FAVORITE_POSITION_SQL).value_or(1.0);
        if (auto written = insert_favorite(conn, stored, OnExisting::Replace); !written) {
          return std::unexpected(std::move(written.error()));
        }
        return QueueEntry{SyncOperation::AddFavorite, stored.id, favorite_payload(stored.page_id)};
      },
      [&](db::Connection&) -> Result<FavoriteRecord> { return stored; });
}

Status remove_favorite_locally(db::DbPool& db, const std::string& page_id) {
  return sync::run_local_edit(db, [&](db::Connection& conn) -> Result<QueueEntry> {
    // The entry names a cached favorite of the page when there is one, so that compaction can
    // cancel it against the addFavorite of a favorite made offline; otherwise (a failed look-up
    // included) the page stands in, and the entry is queued all the same.
    auto found = db::query_value<std::string>(conn, FAVORITE_OF_PAGE_SQL, {page_id});
    std::string entity_id = found && *found ? std::move(**found) : page_id;
    if (auto deleted = conn.execute(DELETE_PAGE_FAVORITES_SQL, {page_id}); !deleted) {
      return std::unexpected(std::move(deleted.error()));
    }
    return QueueEntry{SyncOperation::RemoveFavorite, std::move(entity_id),
                      favorite_payload(page_id)};
  });
}

Status clear_local_cache(db::DbPool& db) {
  return db.with_connection([](db::Connection& conn) { return conn.execute_batch(CLEAR_ALL_SQL); });
}

}  // namespace kelmo::workspace
