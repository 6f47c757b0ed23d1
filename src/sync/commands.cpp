/*
 * Carries out requests on the sync_queue table, where local edits wait to be sent. Each request
 * borrows a connection from the pool and hands a failure back to its caller. An entry's status
 * moves from 'pending' to 'failed' or 'conflict' when a send is reported as failed, and a retry
 * sets it back. Discarding goes further than deleting: it also undoes local data tied to the
 * entry, first in one transaction and then on disk.
 */
#include "sync/commands.h"

#include <optional>
#include <string_view>

#include "db/transaction.h"
#include "files/file_store.h"
#include "files/storage.h"
#include "log/log.h"
#include "sync/compaction.h"
#include "sync/queue.h"
#include "sync/worker.h"

namespace kelmo::sync {

namespace {

constexpr std::string_view kLogTarget = "kelmo_desktop_lib::commands::sync";

using sync::EntryFilter;

// The operations whose discard also removes the local entity they created.
bool creates_local_entity(std::string_view operation) {
  // Names are compared exactly, case included. An operation missing here is discarded without
  // touching the entity it names.
  for (std::string_view create : {"createRow", "createPage", "createView", "addFavorite",
                                  "createDatabase", "createProperty"}) {
    if (operation == create) return true;
  }
  return false;
}

// What a discard must know about an entry, read before the entry's row is deleted.
struct QueuedEdit {
  std::string operation;
  std::string entity_type;
  std::string entity_id;
};

// Removes the entry and what it created locally; answers the stored path of a discarded
// upload's file, which goes only once the transaction is committed.
Result<std::optional<std::string>> discard_in_transaction(db::Connection& conn,
                                                          std::int64_t entry_id) {
  // The outer Result tells whether the query worked, the optional inside whether the row exists.
  auto edit = conn.query_optional(
      "SELECT operation, entity_type, entity_id FROM sync_queue WHERE id = ?1", {entry_id},
      [](const db::Row& row) -> Result<QueuedEdit> {
        QueuedEdit edit;
        if (auto read = row.read_into(&edit.operation, &edit.entity_type, &edit.entity_id); !read) {
          return std::unexpected(read.error());
        }
        return edit;
      });
  if (!edit) return std::unexpected(edit.error());
  // An entry that is already gone is no error, so discarding the same id twice succeeds.
  if (!*edit) return std::optional<std::string>();

  if (auto deleted = conn.execute("DELETE FROM sync_queue WHERE id = ?1", {entry_id}); !deleted) {
    return std::unexpected(deleted.error());
  }
  const QueuedEdit& queued = **edit;
  if (creates_local_entity(queued.operation)) {
    // An error returned from here on makes the whole transaction fail, so the entry is not dropped
    // while its entity stays behind.
    auto gone = sync::delete_local_entity(conn, queued.entity_type, queued.entity_id);
    if (!gone) return std::unexpected(gone.error());
    return std::optional<std::string>();
  }
  if (queued.operation == "uploadFile") {
    // A row that cannot be found only means there is no file to remove.
    auto path = files::cached_file_local_path(conn, queued.entity_id);
    // The path was read just above because it is lost once this row is deleted.
    if (auto deleted = files::delete_cached_file_row(conn, queued.entity_id); !deleted) {
      return std::unexpected(deleted.error());
    }
    if (path) return std::optional<std::string>(std::move(*path));
  }
  return std::optional<std::string>();
}

// Runs after the database change is committed, so nothing here can undo the discard: without a
// data directory the file is left in place, and a failed removal is only logged.
void remove_discarded_upload(const shell::AppHandle& app, const std::string& local_path) {
  auto data_dir = app.paths().app_data_dir();
  if (!data_dir) return;
  const auto folder = files::files_dir(*data_dir);
  if (auto removed = files::remove_stored_file(folder, local_path); !removed) {
    LOG_WARN("sync: failed to remove discarded upload {}: {}",
             files::stored_path_text(folder, local_path), removed.error());
  }
}

}  // namespace

Result<std::int64_t> get_sync_queue_count(db::DbPool& db) {
  auto conn = db.get();
  if (!conn) return std::unexpected(conn.error());
  auto counts = sync::read_queue_counts(**conn);
  if (!counts) return std::unexpected(counts.error());
  return counts->pending;
}

Result<std::vector<records::SyncQueueEntry>> get_sync_queue_entries(db::DbPool& db) {
  auto conn = db.get();
  if (!conn) return std::unexpected(conn.error());
  return sync::list_queue_entries(**conn, EntryFilter::Pending);
}

Result<std::vector<records::SyncQueueEntry>> get_failed_sync_entries(db::DbPool& db) {
  auto conn = db.get();
  if (!conn) return std::unexpected(conn.error());
  return sync::list_queue_entries(**conn, EntryFilter::FailedOrConflict);
}

// Names four columns only; the others, status and retries among them, take the table's defaults.
// The new entry's id is read on the same connection that inserted it, since SQLite keeps the last
// rowid per connection.
Result<std::int64_t> enqueue_sync_entry(db::DbPool& db, const std::string& operation,
                                        const std::string& entity_type,
                                        const std::string& entity_id, const std::string& payload) {
  auto conn = db.get();
  if (!conn) return std::unexpected(conn.error());
  auto inserted = (*conn)->execute(
      "INSERT INTO sync_queue (operation, entity_type, entity_id, payload) VALUES (?1, ?2, ?3, ?4)",
      {operation, entity_type, entity_id, payload});
  if (!inserted) return std::unexpected(inserted.error());
  return (*conn)->last_insert_rowid();
}

// Drops the entry alone and leaves local data as it is, unlike discard_sync_entry. An id that
// matches no row still succeeds.
Status delete_sync_queue_entry(db::DbPool& db, std::int64_t entry_id) {
  auto conn = db.get();
  if (!conn) return std::unexpected(conn.error());
  auto deleted = (*conn)->execute("DELETE FROM sync_queue WHERE id = ?1", {entry_id});
  if (!deleted) return std::unexpected(deleted.error());
  return {};
}

// Each kind adds one to `retries` and stores the error, but the status differs. "conflict" sets
// 'conflict' at once, "transient" keeps the status until the retry limit is reached, and any other
// kind, unknown ones included, sets 'failed' at once. With a limit of 5, a transient failure at
// retries = 3 stores 4 and leaves the status, while one at 4 stores 5 and sets 'failed'.
Status mark_sync_entry_failed(db::DbPool& db, std::int64_t entry_id, const std::string& error,
                              const std::string& kind) {
  auto conn = db.get();
  if (!conn) return std::unexpected(conn.error());
  Result<std::int64_t> updated;
  if (kind == "conflict") {
    updated = (*conn)->execute(
        "UPDATE sync_queue SET retries = retries + 1, last_error = ?1, status = 'conflict' "
        "WHERE id = ?2",
        {error, entry_id});
  } else if (kind == "transient") {
    // The CASE sees `retries` before the update: the fifth transient failure marks it failed.
    updated = (*conn)->execute(
        "UPDATE sync_queue SET retries = retries + 1, last_error = ?1, "
        "status = CASE WHEN retries + 1 >= ?2 THEN 'failed' ELSE status END WHERE id = ?3",
        {error, sync::MAX_SYNC_RETRIES, entry_id});
  } else {
    updated = (*conn)->execute(
        "UPDATE sync_queue SET retries = retries + 1, last_error = ?1, status = 'failed' "
        "WHERE id = ?2",
        {error, entry_id});
  }
  if (!updated) return std::unexpected(updated.error());
  return {};
}

Status retry_sync_entry(db::DbPool& db, std::int64_t entry_id, bool force) {
  auto conn = db.get();
  if (!conn) return std::unexpected(conn.error());
  // The payload is changed before the status is reset, so an entry that this call makes pending
  // again no longer carries base_updated_at.
  if (force) {
    // Forcing overwrites the service's version: the edit no longer names the one it was based
    // on. A payload that is not JSON is left as it is.
    auto stripped = (*conn)->execute(
        "UPDATE sync_queue SET payload = json_remove(payload, '$.base_updated_at') "
        "WHERE id = ?1 AND json_valid(payload)",
        {entry_id});
    if (!stripped) return std::unexpected(stripped.error());
  }
  // Zeroing `retries` gives the entry its full allowance of transient failures again; keeping the
  // old count could mark it failed at the next one.
  auto reset = (*conn)->execute(
      "UPDATE sync_queue SET status = 'pending', retries = 0, last_error = NULL WHERE id = ?1",
      {entry_id});
  if (!reset) return std::unexpected(reset.error());
  return {};
}

Status discard_sync_entry(const shell::AppHandle& app, db::DbPool& db, std::int64_t entry_id) {
  auto conn = db.get();
  if (!conn) return std::unexpected(conn.error());
  // The queue entry and its local data go together or not at all. The lambda's result comes back
  // through with_transaction, carrying the upload's path out to the code that removes the file.
  auto upload_path = db::with_transaction(
      **conn, [&](db::Connection& tx) { return discard_in_transaction(tx, entry_id); });
  if (!upload_path) return std::unexpected(upload_path.error());
  // The file goes last: removed earlier, it would be missing if the transaction then failed and
  // its row stayed.
  if (*upload_path) remove_discarded_upload(app, **upload_path);
  return {};
}

Result<std::int64_t> compact_sync_queue(db::DbPool& db) {
  auto conn = db.get();
  if (!conn) return std::unexpected(conn.error());
  return sync::compact_queue(**conn);
}

// Databases have no flag of their own here: the flag cleared is that of the page the database
// belongs to. An unknown entity type succeeds without any change, and so does an id that matches
// no row.
Status clear_dirty_flag(db::DbPool& db, const std::string& entity_type,
                        const std::string& entity_id) {
  auto conn = db.get();
  if (!conn) return std::unexpected(conn.error());
  std::string_view sql;
  if (entity_type == "page") {
    sql = "UPDATE pages SET dirty = 0 WHERE id = ?1";
  } else if (entity_type == "database") {
    sql = "UPDATE pages SET dirty = 0 WHERE id = (SELECT page_id FROM databases WHERE id = ?1)";
  } else if (entity_type == "row") {
    sql = "UPDATE database_rows SET dirty = 0 WHERE id = ?1";
  } else {
    return {};
  }
  auto cleared = (*conn)->execute(sql, {entity_id});
  if (!cleared) return std::unexpected(cleared.error());
  return {};
}

// The outcome's numbers are only logged. The status sent to the app comes from counting the queue
// afresh, so it reflects what the table holds now, including edits queued during the replay.
Status report_replay_outcome(const shell::AppHandle& app, db::DbPool& db,
                             const records::ReplayOutcome& outcome) {
  LOG_INFO("sync: replay outcome \u2014 {} synced, {} failed, {} conflicts", outcome.synced,
           outcome.failed, outcome.conflicts);
  auto conn = db.get();
  if (!conn) return std::unexpected(conn.error());
  auto counts = sync::read_queue_counts(**conn);
  if (!counts) return std::unexpected(counts.error());
  sync::emit_sync_status(app, sync::status_for(*counts), *counts);
  return {};
}

}  // namespace kelmo::sync
