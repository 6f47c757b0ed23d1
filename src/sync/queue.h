// The sync queue (`sync_queue`): its counts, its listings and the removal of the local entity
// that a queued create brought into being. Shared by the queue commands, compaction and the
// sync worker.
//
// Every operation works on a connection its caller took from the pool and joins whatever
// transaction the caller has open; none starts one of its own.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "db/connection.h"
#include "records/sync_records.h"
#include "support/result.h"

namespace kelmo::sync {

// The number of transient failures after which an entry is marked failed.
inline constexpr std::int64_t MAX_SYNC_RETRIES = 5;

struct QueueCounts {
  std::int64_t pending = 0;
  std::int64_t failed = 0;
  std::int64_t conflicts = 0;
};

// Entries of any other status are in no count.
Result<QueueCounts> read_queue_counts(db::Connection& conn);

// "error" when failed + conflicts > 0, else "syncing" when entries are pending, else "synced".
std::string_view status_for(const QueueCounts& counts);

enum class EntryFilter {
  Pending,           // status 'pending'
  FailedOrConflict,  // status 'failed' or 'conflict'
};

// The matching entries in ascending id; a row that cannot be read fails the whole listing.
Result<std::vector<records::SyncQueueEntry>> list_queue_entries(db::Connection& conn,
                                                                EntryFilter filter);

// Deletes the local row of the entity (for `database`: its page, then the database, whose
// properties, rows and views follow through the foreign keys). A missing row, or an entity
// type with no table of its own (`file`, anything unknown), is no error.
Status delete_local_entity(db::Connection& conn, std::string_view entity_type,
                           const std::string& entity_id);

}  // namespace kelmo::sync
