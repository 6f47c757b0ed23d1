// The records of the sync queue: an entry as the front end receives it (SyncQueueEntry) and
// what the front end reports after a replay (ReplayOutcome).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "records/codec.h"

namespace kelmo::records {

struct SyncQueueEntry {
  std::int64_t id = 0;
  std::string operation;
  std::string entity_type;
  std::string entity_id;
  std::string payload;  // the stored JSON text, sent as a JSON string
  std::string created_at;
  std::int64_t retries = 0;
  std::optional<std::string> last_error;
  std::string status;
};

template <>
struct RecordCodec<SyncQueueEntry> {
  using R = SyncQueueEntry;
  static constexpr auto codec =
      record<R>("SyncQueueEntry", field(&R::id, "id"), field(&R::operation, "operation"),
                field(&R::entity_type, "entity_type"), field(&R::entity_id, "entity_id"),
                field(&R::payload, "payload"), field(&R::created_at, "created_at"),
                field(&R::retries, "retries"), field(&R::last_error, "last_error"),
                field(&R::status, "status"));
};

// A count the front end leaves out counts as 0, so an empty object reports nothing.
struct ReplayOutcome {
  std::int64_t synced = 0;
  std::int64_t failed = 0;
  std::int64_t conflicts = 0;
};

template <>
struct RecordCodec<ReplayOutcome> {
  using R = ReplayOutcome;
  static constexpr auto codec =
      record<R>("ReplayOutcome", field(&R::synced, "synced"), field(&R::failed, "failed"),
                field(&R::conflicts, "conflicts"));
};

}  // namespace kelmo::records
