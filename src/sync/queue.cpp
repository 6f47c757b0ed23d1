/*
 * Reads the sync queue for display and for the worker, and deletes the local rows that belong to a
 * queued entity. Counts come from one aggregate query and status_for reduces them to a single
 * word; the listings run one of two constant texts and turn each row into a record through
 * read_entry. Deletes follow the statements of the operations catalogue. A database error is
 * answered to the caller at once, and undoing earlier statements is left to the caller's
 * transaction.
 */
#include "sync/queue.h"

#include <type_traits>
#include <utility>

#include "sync/operations.h"

namespace kelmo::sync {

namespace {

// SUM over an empty table is NULL, so COALESCE turns it into 0 and the integer reads succeed. Rows
// pending, pending and conflict give 2, 0, 1.
constexpr std::string_view kCountsSql =
    "SELECT COALESCE(SUM(CASE WHEN status = 'pending' THEN 1 ELSE 0 END), 0),\n"
    "       COALESCE(SUM(CASE WHEN status = 'failed' THEN 1 ELSE 0 END), 0),\n"
    "       COALESCE(SUM(CASE WHEN status = 'conflict' THEN 1 ELSE 0 END), 0)\n"
    "FROM sync_queue";

// The two listings differ only in their filter; both texts are whole constants.
constexpr std::string_view kPendingEntriesSql =
    "SELECT id, operation, entity_type, entity_id, payload, created_at, retries, last_error, "
    "status\n"
    "FROM sync_queue WHERE status = 'pending' ORDER BY id ASC";
constexpr std::string_view kFailedEntriesSql =
    "SELECT id, operation, entity_type, entity_id, payload, created_at, retries, last_error, "
    "status\n"
    "FROM sync_queue WHERE status IN ('failed','conflict') ORDER BY id ASC";

// Columns are read by position, so the indexes 0 to 8 must follow the SELECT order of both
// listings.
Result<records::SyncQueueEntry> read_entry(const db::Row& row) {
  records::SyncQueueEntry entry;
  auto read = [&row](int index, auto& into) -> Status {
    auto value = row.get<std::remove_cvref_t<decltype(into)>>(index);
    if (!value) return std::unexpected(value.error());
    into = std::move(*value);
    return {};
  };
  // All nine reads run before the first is tested; the error answered is that of the lowest
  // failing column.
  for (Status read_ok :
       {read(0, entry.id), read(1, entry.operation), read(2, entry.entity_type),
        read(3, entry.entity_id), read(4, entry.payload), read(5, entry.created_at),
        read(6, entry.retries), read(7, entry.last_error), read(8, entry.status)}) {
    if (!read_ok) return std::unexpected(read_ok.error());
  }
  return entry;
}

}  // namespace

Result<QueueCounts> read_queue_counts(db::Connection& conn) {
  return conn.query_row(kCountsSql, {}, [](const db::Row& row) -> Result<QueueCounts> {
    QueueCounts counts;
    if (auto read = row.read_into(&counts.pending, &counts.failed, &counts.conflicts); !read) {
      return std::unexpected(read.error());
    }
    return counts;
  });
}

std::string_view status_for(const QueueCounts& counts) {
  // Trouble outranks work in progress: 3 pending and 1 conflict give "error", not "syncing".
  if (counts.failed + counts.conflicts > 0) return "error";
  if (counts.pending > 0) return "syncing";
  return "synced";
}

Result<std::vector<records::SyncQueueEntry>> list_queue_entries(db::Connection& conn,
                                                                EntryFilter filter) {
  const auto sql = filter == EntryFilter::Pending ? kPendingEntriesSql : kFailedEntriesSql;
  return conn.query_all(sql, {}, read_entry);
}

Status delete_local_entity(db::Connection& conn, std::string_view entity_type,
                           const std::string& entity_id) {
  // For a database the order matters, because the page is found through the databases row that the
  // second statement removes. An unknown type yields an empty span, so nothing runs.
  for (std::string_view sql : local_delete_statements(entity_type)) {
    if (auto done = conn.execute(sql, {entity_id}); !done) return std::unexpected(done.error());
  }
  return {};
}

}  // namespace kelmo::sync
