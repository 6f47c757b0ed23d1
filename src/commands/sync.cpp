// The operations are filled in by the issues that build them; until then each answers that it
// is not available.
#include "commands/sync.h"

#include "commands/not_available.h"

namespace kelmo::commands::sync {

// A failure is carried by the Result, so a caller can tell it from a queue that holds 0 entries.
Result<std::int64_t> get_sync_queue_count(db::DbPool&) {
  return not_available("get_sync_queue_count");
}

Result<std::vector<records::SyncQueueEntry>> get_sync_queue_entries(db::DbPool&) {
  return not_available("get_sync_queue_entries");
}

Result<std::vector<records::SyncQueueEntry>> get_failed_sync_entries(db::DbPool&) {
  return not_available("get_failed_sync_entries");
}

Result<std::int64_t> enqueue_sync_entry(db::DbPool&, const std::string&, const std::string&,
                                        const std::string&, const std::string&) {
  return not_available("enqueue_sync_entry");
}

Status delete_sync_queue_entry(db::DbPool&, std::int64_t) {
  return not_available("delete_sync_queue_entry");
}

// The entry is picked by its integer id. The two strings after it have the same type, so swapping
// them would compile.
Status mark_sync_entry_failed(db::DbPool&, std::int64_t, const std::string&, const std::string&) {
  return not_available("mark_sync_entry_failed");
}

Status retry_sync_entry(db::DbPool&, std::int64_t, bool) {
  return not_available("retry_sync_entry");
}

// Besides the pool this takes the application handle, as report_replay_outcome does; the other
// operations here get by with the pool and plain values.
Status discard_sync_entry(const shell::AppHandle&, db::DbPool&, std::int64_t) {
  return not_available("discard_sync_entry");
}

Result<std::int64_t> compact_sync_queue(db::DbPool&) { return not_available("compact_sync_queue"); }

Status clear_dirty_flag(db::DbPool&, const std::string&, const std::string&) {
  return not_available("clear_dirty_flag");
}

// The outcome comes as one record by const reference, so the caller's copy stays unchanged.
Status report_replay_outcome(const shell::AppHandle&, db::DbPool&, const records::ReplayOutcome&) {
  return not_available("report_replay_outcome");
}

}  // namespace kelmo::commands::sync
