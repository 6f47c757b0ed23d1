#include "sync/compaction.h"

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "db/transaction.h"
#include "support/json_text.h"
#include "sync/queue.h"

namespace kelmo::sync {

namespace {

using nlohmann::json;

// Entities with a queued create and a queued delete, whatever their statuses and order.
constexpr std::string_view kCancelledEntitiesSql =
    "SELECT DISTINCT sq1.entity_type, sq1.entity_id\n"
    "FROM sync_queue sq1\n"
    "WHERE sq1.operation IN "
    "('createPage','createRow','createProperty','createView','addFavorite')\n"
    "  AND EXISTS (SELECT 1 FROM sync_queue sq2\n"
    "              WHERE sq2.entity_type = sq1.entity_type AND sq2.entity_id = sq1.entity_id\n"
    "                AND sq2.operation IN "
    "('deletePage','deleteRow','deleteProperty','deleteView','removeFavorite'))";

constexpr std::string_view kUpdateGroupsSql =
    "SELECT operation, entity_type, entity_id\n"
    "FROM sync_queue\n"
    "WHERE operation LIKE 'update%' AND status = 'pending'\n"
    "GROUP BY operation, entity_type, entity_id\n"
    "HAVING COUNT(*) > 1";

constexpr std::string_view kGroupEntriesSql =
    "SELECT id, payload FROM sync_queue\n"
    "WHERE operation = ?1 AND entity_type = ?2 AND entity_id = ?3\n"
    "AND status = 'pending'\n"
    "ORDER BY id ASC";

struct EntityKey {
  std::string entity_type;
  std::string entity_id;
};

struct UpdateGroup {
  std::string operation;
  std::string entity_type;
  std::string entity_id;
};

struct GroupEntry {
  std::int64_t id = 0;
  std::string payload;
};

// Keys whose object values merge one level deep instead of being replaced whole.
bool merges_inner_keys(const std::string& key) { return key == "params" || key == "cells"; }

void merge_update_payload(json& merged, const json& later) {
  for (auto it = later.begin(); it != later.end(); ++it) {
    const std::string& key = it.key();
    if (key == "base_updated_at") {
      // The edit was based on the version the first entry saw.
      if (!merged.contains(key)) merged[key] = it.value();
      continue;
    }
    auto existing = merged.find(key);
    if (merges_inner_keys(key) && existing != merged.end() && existing->is_object() &&
        it.value().is_object()) {
      for (auto inner = it.value().begin(); inner != it.value().end(); ++inner) {
        (*existing)[inner.key()] = inner.value();
      }
      continue;
    }
    merged[key] = it.value();
  }
}

// The group's entries merged into the first one, or none when a payload is not a JSON object
// (the group then stays as it is).
std::optional<json> merged_payload(const std::vector<GroupEntry>& entries) {
  json merged;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    json payload = json::parse(entries[i].payload, nullptr, /*allow_exceptions=*/false);
    if (!payload.is_object()) return std::nullopt;
    if (i == 0) {
      merged = std::move(payload);
    } else {
      merge_update_payload(merged, payload);
    }
  }
  return merged;
}

Result<std::int64_t> cancel_created_and_deleted(db::Connection& conn) {
  auto cancelled =
      conn.query_all(kCancelledEntitiesSql, {}, [](const db::Row& row) -> Result<EntityKey> {
        auto type = row.get<std::string>(0);
        if (!type) return std::unexpected(type.error());
        auto id = row.get<std::string>(1);
        if (!id) return std::unexpected(id.error());
        return EntityKey{std::move(*type), std::move(*id)};
      });
  if (!cancelled) return std::unexpected(cancelled.error());
  std::int64_t removed = 0;
  for (const auto& entity : *cancelled) {
    auto deleted = conn.execute("DELETE FROM sync_queue WHERE entity_type = ?1 AND entity_id = ?2",
                                {entity.entity_type, entity.entity_id});
    if (!deleted) return std::unexpected(deleted.error());
    removed += *deleted;
    auto gone = sync::delete_local_entity(conn, entity.entity_type, entity.entity_id);
    if (!gone) return std::unexpected(gone.error());
  }
  return removed;
}

Result<std::int64_t> merge_pending_updates(db::Connection& conn) {
  auto groups = conn.query_all(kUpdateGroupsSql, {}, [](const db::Row& row) -> Result<UpdateGroup> {
    UpdateGroup group;
    if (auto read = row.read_into(&group.operation, &group.entity_type, &group.entity_id); !read) {
      return std::unexpected(read.error());
    }
    return group;
  });
  if (!groups) return std::unexpected(groups.error());
  std::int64_t removed = 0;
  for (const auto& group : *groups) {
    auto entries =
        conn.query_all(kGroupEntriesSql, {group.operation, group.entity_type, group.entity_id},
                       [](const db::Row& row) -> Result<GroupEntry> {
                         auto id = row.get<std::int64_t>(0);
                         if (!id) return std::unexpected(id.error());
                         auto payload = row.get<std::string>(1);
                         if (!payload) return std::unexpected(payload.error());
                         return GroupEntry{*id, std::move(*payload)};
                       });
    if (!entries) return std::unexpected(entries.error());
    if (entries->size() < 2) continue;
    auto merged = merged_payload(*entries);
    if (!merged) continue;
    const std::string text = to_json_text(*merged);
    auto written = conn.execute("UPDATE sync_queue SET payload = ?1 WHERE id = ?2",
                                {text, entries->front().id});
    if (!written) return std::unexpected(written.error());
    for (std::size_t i = 1; i < entries->size(); ++i) {
      auto deleted = conn.execute("DELETE FROM sync_queue WHERE id = ?1", {(*entries)[i].id});
      if (!deleted) return std::unexpected(deleted.error());
      removed += *deleted;
    }
  }
  return removed;
}

}  // namespace

Result<std::int64_t> compact_queue(db::Connection& conn) {
  return db::with_transaction(conn, [](db::Connection& tx) -> Result<std::int64_t> {
    auto cancelled = cancel_created_and_deleted(tx);
    if (!cancelled) return cancelled;
    auto merged = merge_pending_updates(tx);
    if (!merged) return merged;
    return *cancelled + *merged;
  });
}

}  // namespace kelmo::sync
