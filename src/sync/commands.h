// The sync queue commands: counting, listing, adding, settling, retrying and discarding
// queued edits, compaction, the dirty flag and the replay outcome.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "db/pool.h"
#include "records/sync_records.h"
#include "shell/app.h"
#include "support/result.h"

namespace kelmo::sync {

Result<std::int64_t> get_sync_queue_count(db::DbPool& db);
Result<std::vector<records::SyncQueueEntry>> get_sync_queue_entries(db::DbPool& db);
Result<std::vector<records::SyncQueueEntry>> get_failed_sync_entries(db::DbPool& db);
// Answers the new entry's id.
Result<std::int64_t> enqueue_sync_entry(db::DbPool& db, const std::string& operation,
                                        const std::string& entity_type,
                                        const std::string& entity_id, const std::string& payload);
Status delete_sync_queue_entry(db::DbPool& db, std::int64_t entry_id);
Status mark_sync_entry_failed(db::DbPool& db, std::int64_t entry_id, const std::string& error,
                              const std::string& kind);
Status retry_sync_entry(db::DbPool& db, std::int64_t entry_id, bool force);
Status discard_sync_entry(const shell::AppHandle& app, db::DbPool& db, std::int64_t entry_id);
// Answers the number of entries removed.
Result<std::int64_t> compact_sync_queue(db::DbPool& db);
Status clear_dirty_flag(db::DbPool& db, const std::string& entity_type,
                        const std::string& entity_id);
Status report_replay_outcome(const shell::AppHandle& app, db::DbPool& db,
                             const records::ReplayOutcome& outcome);

}  // namespace kelmo::sync
