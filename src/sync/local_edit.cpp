/*
 * Queues a local edit as a sync_queue row and removes an entity's local data, both led by what
 * operation_info gives for the operation. Neither function opens a transaction, so grouping the
 * two steps is up to the caller.
 */
#include "sync/local_edit.h"

#include <string_view>

#include "json/write.h"
#include "sync/queue.h"

namespace kelmo::sync {

namespace {

constexpr std::string_view kInsertSql =
    "INSERT INTO sync_queue (operation, entity_type, entity_id, payload)\n"
    "         VALUES (?1, ?2, ?3, ?4)";

}  // namespace

Status enqueue(db::Connection& conn, const QueueEntry& entry) {
  const OperationInfo& info = operation_info(entry.operation);
  // A non-empty fixed payload wins, and entry.payload is then ignored.
  const std::string payload =
      info.fixed_payload.empty() ? to_json_text(entry.payload) : std::string(info.fixed_payload);
  auto inserted = conn.execute(kInsertSql, {info.name, info.entity_type, entry.entity_id, payload});
  if (!inserted) return std::unexpected(std::move(inserted.error()));
  return {};
}

// Queues nothing itself: the entry comes back unchanged, ready to pass to enqueue.
Result<QueueEntry> delete_locally(db::Connection& conn, QueueEntry entry) {
  const OperationInfo& info = operation_info(entry.operation);
  if (auto gone = delete_local_entity(conn, info.entity_type, entry.entity_id); !gone) {
    return std::unexpected(std::move(gone.error()));
  }
  return entry;
}

}  // namespace kelmo::sync
