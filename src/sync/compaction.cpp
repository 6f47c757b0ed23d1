#include "sync/compaction.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <numeric>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "db/table_kit.h"
#include "db/transaction.h"
#include "json/read.h"
#include "json/write.h"
#include "sync/operations.h"
#include "sync/queue.h"

namespace kelmo::sync {

namespace {

using nlohmann::json;

// Compaction finds what to change in a read, which takes no write lock and may take a while
// on a long queue, and prepares the merged payloads there too. The write transactions that
// follow only re-check and apply, by primary key, at most this many entries each: a local edit
// made meanwhile waits milliseconds for the write lock, however long the queue.
constexpr std::size_t kEntriesPerTransaction = 500;

// ---- what the catalogue says --------------------------------------------------------------

// A create cancels only against a delete of its entity type, so only creates whose entity type
// has a delete take part (no createDatabase, no uploadFile).
struct CancellingOperations {
  std::vector<std::string_view> creates;
  std::vector<std::string_view> deletes;
};

CancellingOperations cancelling_operations() {
  CancellingOperations out;
  auto has_delete = [](std::string_view entity_type) {
    return std::ranges::any_of(OPERATIONS, [&](const OperationInfo& info) {
      return info.kind == EditKind::Delete && info.entity_type == entity_type;
    });
  };
  for (const auto& info : OPERATIONS) {
    if (info.kind == EditKind::Create && has_delete(info.entity_type)) {
      out.creates.push_back(info.name);
    }
    if (info.kind == EditKind::Delete) out.deletes.push_back(info.name);
  }
  return out;
}

const CancellingOperations& cancelling() {
  static const CancellingOperations lists = cancelling_operations();
  return lists;
}

bool is_one_of(const std::vector<std::string_view>& names, std::string_view name) {
  return std::ranges::find(names, name) != names.end();
}

// What compaction treats as one: an entity's entries (its operation empty), or the pending
// entries of one update operation on one entity.
struct GroupKey {
  std::string operation;
  std::string entity_type;
  std::string entity_id;
  bool operator<(const GroupKey& other) const {
    return std::tie(operation, entity_type, entity_id) <
           std::tie(other.operation, other.entity_type, other.entity_id);
  }
  bool operator==(const GroupKey& other) const = default;
};

struct Entry;

struct Group {
  GroupKey key;
  std::vector<std::int64_t> ids;  // ascending
  // A merge as the read prepared it: the entries read (owned by the plan) and their payloads
  // merged, valid while the group's entries are these.
  std::vector<const Entry*> read;
  std::optional<std::string> payload;
};

struct Found {
  std::vector<Group> groups;
};

// ---- entries as they are now ----------------------------------------------------------------

struct Entry {
  std::int64_t id = 0;
  GroupKey key;  // the entity's; operation holds the entry's own operation
  std::string payload;
  std::string status;
};

constexpr std::string_view kEntryColumns =
    "SELECT id, operation, entity_type, entity_id, payload, status FROM sync_queue\n";

Result<Entry> read_entry(const db::Row& row) {
  Entry entry;
  auto read = row.read_into(&entry.id, &entry.key.operation, &entry.key.entity_type,
                            &entry.key.entity_id, &entry.payload, &entry.status);
  if (!read) return std::unexpected(read.error());
  return entry;
}

// Runs `fn(chunk)` over `ids` in chunks small enough for one `?` list.
template <class Fn>
Status for_each_chunk(std::span<const std::int64_t> ids, Fn&& fn) {
  constexpr std::size_t kChunk = 500;
  for (std::size_t at = 0; at < ids.size(); at += kChunk) {
    const auto chunk = ids.subspan(at, std::min(kChunk, ids.size() - at));
    if (auto done = fn(chunk); !done) return done;
  }
  return {};
}

std::vector<db::Param> params_of(std::span<const std::int64_t> ids) {
  return std::vector<db::Param>(ids.begin(), ids.end());
}

std::vector<std::int64_t> ids_of(std::span<const Group> groups) {
  std::vector<std::int64_t> ids;
  for (const auto& group : groups) ids.insert(ids.end(), group.ids.begin(), group.ids.end());
  return ids;
}

// The entries of the groups as they are now: those of their ids that are still queued.
// `belongs` answers the group key of an entry, or none. Each group's entries come in id order.
template <class Belongs>
Result<std::map<GroupKey, std::vector<Entry>>> current_entries(db::Connection& tx,
                                                               std::span<const Group> groups,
                                                               Belongs belongs) {
  std::vector<Entry> found;
  const auto ids = ids_of(groups);
  auto loaded = for_each_chunk(ids, [&](std::span<const std::int64_t> chunk) -> Status {
    auto rows = tx.query_all(
        std::string(kEntryColumns) + "WHERE id IN (" + db::placeholders(chunk.size()) + ")",
        params_of(chunk), read_entry);
    if (!rows) return std::unexpected(rows.error());
    std::ranges::move(*rows, std::back_inserter(found));
    return {};
  });
  if (!loaded) return std::unexpected(loaded.error());
  std::ranges::sort(found, {}, &Entry::id);
  std::map<GroupKey, std::vector<Entry>> by_group;
  for (auto& entry : found) {
    if (auto key = belongs(entry)) by_group[*key].push_back(std::move(entry));
  }
  return by_group;
}

Result<std::int64_t> delete_entries(db::Connection& tx, std::span<const std::int64_t> ids) {
  std::int64_t removed = 0;
  auto deleted = for_each_chunk(ids, [&](std::span<const std::int64_t> chunk) -> Status {
    auto count =
        tx.execute("DELETE FROM sync_queue WHERE id IN (" + db::placeholders(chunk.size()) + ")",
                   params_of(chunk));
    if (!count) return std::unexpected(count.error());
    removed += *count;
    return {};
  });
  if (!deleted) return std::unexpected(deleted.error());
  return removed;
}

// ---- cancelling ------------------------------------------------------------------------------

std::optional<GroupKey> entity_of(const Entry& entry) {
  return GroupKey{"", entry.key.entity_type, entry.key.entity_id};
}

// Runs each local delete statement of the cancelled entities, each statement prepared once.
Status delete_local_entities(db::Connection& tx, const std::vector<const GroupKey*>& entities) {
  std::map<std::string_view, db::Statement> prepared;
  for (const GroupKey* entity : entities) {
    for (std::string_view sql : local_delete_statements(entity->entity_type)) {
      auto it = prepared.find(sql);
      if (it == prepared.end()) {
        auto statement = tx.prepare(sql);
        if (!statement) return std::unexpected(statement.error());
        it = prepared.emplace(sql, std::move(*statement)).first;
      }
      it->second.reset();
      if (auto bound = it->second.bind(1, entity->entity_id); !bound) return bound;
      if (auto stepped = it->second.step(); !stepped) return std::unexpected(stepped.error());
    }
  }
  return {};
}

// Removes every entry of each entity that still has a queued create and a queued delete, and
// the entity's local row (as delete_local_entity does).
Result<std::int64_t> cancel_created_and_deleted(db::Connection& tx, std::span<const Group> groups) {
  auto current = current_entries(tx, groups, entity_of);
  if (!current) return std::unexpected(current.error());
  std::vector<std::int64_t> doomed;
  std::vector<const GroupKey*> entities;
  for (const auto& group : groups) {
    const auto it = current->find(group.key);
    if (it == current->end()) continue;
    const auto has = [&](const std::vector<std::string_view>& names) {
      return std::ranges::any_of(
          it->second, [&](const Entry& entry) { return is_one_of(names, entry.key.operation); });
    };
    if (!has(cancelling().creates) || !has(cancelling().deletes)) continue;
    for (const auto& entry : it->second) doomed.push_back(entry.id);
    entities.push_back(&group.key);
  }
  auto removed = delete_entries(tx, doomed);
  if (!removed) return removed;
  if (auto gone = delete_local_entities(tx, entities); !gone) {
    return std::unexpected(gone.error());
  }
  return removed;
}

// ---- merging -------------------------------------------------------------------------------

// Keys whose object values merge one level deep instead of being replaced whole.
bool merges_inner_keys(const std::string& key) { return key == "params" || key == "cells"; }

// `later` is parsed for this merge alone, so its values move rather than copy.
void merge_update_payload(json& merged, json&& later) {
  for (auto it = later.begin(); it != later.end(); ++it) {
    const std::string& key = it.key();
    if (key == "base_updated_at") {
      // The edit was based on the version the first entry saw.
      if (!merged.contains(key)) merged[key] = std::move(it.value());
      continue;
    }
    auto existing = merged.find(key);
    if (merges_inner_keys(key) && existing != merged.end() && existing->is_object() &&
        it.value().is_object()) {
      for (auto inner = it.value().begin(); inner != it.value().end(); ++inner) {
        (*existing)[inner.key()] = std::move(inner.value());
      }
      continue;
    }
    merged[key] = std::move(it.value());
  }
}

// The entries' payloads merged into the first one's, as text; none when a payload is not a
// JSON object, or nests too deep to read safely (the group then stays as it is).
std::optional<std::string> merged_payload(std::span<const Entry* const> entries) {
  json merged;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    json payload = parse_stored_json(entries[i]->payload);
    if (!payload.is_object()) return std::nullopt;
    if (i == 0) {
      merged = std::move(payload);
    } else {
      merge_update_payload(merged, std::move(payload));
    }
  }
  return to_json_text(merged);
}

std::optional<GroupKey> pending_update_of(const Entry& entry) {
  if (entry.status != "pending") return std::nullopt;
  return entry.key;
}

bool same_entries(std::span<const Entry* const> read, std::span<const Entry> now) {
  return std::ranges::equal(read, now, [](const Entry* x, const Entry& y) {
    return x->id == y.id && x->payload == y.payload;
  });
}

std::vector<const Entry*> pointers_to(std::span<const Entry> entries) {
  std::vector<const Entry*> out;
  out.reserve(entries.size());
  for (const auto& entry : entries) out.push_back(&entry);
  return out;
}

// Folds each group of two or more pending updates into its first entry. A group whose entries
// changed since the read is merged anew from what it holds now.
Result<std::int64_t> merge_pending_updates(db::Connection& tx, std::span<const Group> groups) {
  auto current = current_entries(tx, groups, pending_update_of);
  if (!current) return std::unexpected(current.error());
  auto rewrite = tx.prepare("UPDATE sync_queue SET payload = ?1 WHERE id = ?2");
  if (!rewrite) return std::unexpected(rewrite.error());
  std::vector<std::int64_t> merged_away;
  for (const auto& group : groups) {
    const auto it = current->find(group.key);
    if (it == current->end() || it->second.size() < 2) continue;
    const auto& entries = it->second;
    const auto payload =
        same_entries(group.read, entries) ? group.payload : merged_payload(pointers_to(entries));
    if (!payload) continue;
    rewrite->reset();
    if (auto bound = rewrite->bind_all({*payload, entries.front().id}); !bound) {
      return std::unexpected(bound.error());
    }
    if (auto stepped = rewrite->step(); !stepped) return std::unexpected(stepped.error());
    for (std::size_t i = 1; i < entries.size(); ++i) merged_away.push_back(entries[i].id);
  }
  return delete_entries(tx, merged_away);
}

// ---- the read ------------------------------------------------------------------------------

struct Plan {
  std::vector<Entry> entries;  // as read, in id order; the merges' `read` point into it
  Found cancelled;
  Found merges;
  std::int64_t last_id = 0;  // entries queued after the read have larger ids
  // SQLite's count of commits by other connections, as the read saw it: while it stays the
  // same, the queue is as read, less what compaction itself has changed.
  std::int64_t data_version = 0;
};

Result<std::int64_t> data_version(db::Connection& conn) {
  return conn.query_row("PRAGMA data_version", {}, db::first_column<std::int64_t>);
}

// What an entry's operation is to compaction, and its place in the catalogue (OPERATIONS.size()
// for a name the catalogue does not know).
struct OperationRole {
  bool cancelling_create = false;
  bool cancelling_delete = false;
  bool merges = false;
  std::size_t place = OPERATIONS.size();
};

OperationRole role_of(std::string_view operation) {
  static const auto roles = [] {
    std::array<OperationRole, OPERATIONS.size()> out{};
    for (std::size_t i = 0; i < OPERATIONS.size(); ++i) {
      const std::string_view name = OPERATIONS[i].name;
      out[i] =
          OperationRole{is_one_of(cancelling().creates, name),
                        is_one_of(cancelling().deletes, name), merges_pending_updates(name), i};
    }
    return out;
  }();
  for (std::size_t i = 0; i < OPERATIONS.size(); ++i) {
    if (OPERATIONS[i].name == operation) return roles[i];
  }
  // A name the front end made up still merges when it names an update.
  return OperationRole{.merges = merges_pending_updates(operation)};
}

// An entity by the texts of its entries as read.
struct EntityName {
  std::string_view type;
  std::string_view id;
  bool operator==(const EntityName& other) const = default;
};

struct EntityNameHash {
  std::size_t operator()(const EntityName& name) const noexcept {
    const std::size_t type = std::hash<std::string_view>{}(name.type);
    const std::size_t id = std::hash<std::string_view>{}(name.id);
    return type ^ (id + 0x9e3779b97f4a7c15ULL + (type << 6) + (type >> 2));
  }
};

struct EntityEntries {
  bool has_create = false;
  bool has_delete = false;
  std::size_t group = 0;  // its place in the cancelled groups, once it has one
  bool grouped = false;
  bool cancels() const { return has_create && has_delete; }
};

// Sorts the groups by key, moving each one once: a group is costly to move about.
void sort_by_key(std::vector<Group>& groups) {
  std::vector<std::size_t> order(groups.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::ranges::sort(order,
                    [&](std::size_t a, std::size_t b) { return groups[a].key < groups[b].key; });
  std::vector<Group> sorted;
  sorted.reserve(groups.size());
  for (const std::size_t at : order) sorted.push_back(std::move(groups[at]));
  groups = std::move(sorted);
}

// Cancelled: every entry of each entity with a queued create and a queued delete, whatever
// their statuses and order. Merged: the pending entries of each operation that names an update
// (merges_pending_updates) and has two or more of them on one entity not cancelled, their
// payloads merged here, before any lock.
// A long queue holds many entities: each gets a number on its first entry, so that grouping
// hashes the texts once and compares numbers after that.
void group_entries(Plan& plan) {
  const std::vector<Entry>& entries = plan.entries;
  std::unordered_map<EntityName, std::size_t, EntityNameHash> numbers;
  numbers.reserve(entries.size());
  std::vector<EntityEntries> entities;
  std::vector<std::size_t> entity_of(entries.size());
  std::vector<OperationRole> roles(entries.size());
  // Every operation that merges gets a number: the catalogue's their place, the others the
  // numbers after it, in the order first met.
  std::unordered_map<std::string_view, std::size_t> other_updates;
  std::vector<std::size_t> operation_of(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const Entry& entry = entries[i];
    const auto [number, added] = numbers.try_emplace(
        EntityName{entry.key.entity_type, entry.key.entity_id}, entities.size());
    if (added) entities.emplace_back();
    roles[i] = role_of(entry.key.operation);
    operation_of[i] = roles[i].place;
    if (roles[i].merges && roles[i].place == OPERATIONS.size()) {
      operation_of[i] +=
          other_updates.try_emplace(entry.key.operation, other_updates.size()).first->second;
    }
    auto& entity = entities[number->second];
    entity.has_create = entity.has_create || roles[i].cancelling_create;
    entity.has_delete = entity.has_delete || roles[i].cancelling_delete;
    entity_of[i] = number->second;
  }
  auto& cancelled = plan.cancelled.groups;
  // Keyed by entity number and operation number together.
  const std::size_t operations = OPERATIONS.size() + other_updates.size();
  std::unordered_map<std::size_t, std::size_t> update_numbers;
  std::vector<Group> updates;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const Entry& entry = entries[i];
    auto& entity = entities[entity_of[i]];
    if (entity.cancels()) {
      if (!entity.grouped) {
        entity.group = cancelled.size();
        entity.grouped = true;
        cancelled.emplace_back().key = GroupKey{"", entry.key.entity_type, entry.key.entity_id};
      }
      cancelled[entity.group].ids.push_back(entry.id);
      continue;
    }
    if (entry.status != "pending" || !roles[i].merges) continue;
    const auto [number, added] =
        update_numbers.try_emplace(entity_of[i] * operations + operation_of[i], updates.size());
    if (added) updates.emplace_back();
    updates[number->second].ids.push_back(entry.id);
    updates[number->second].read.push_back(&entry);
  }
  for (auto& group : updates) {
    if (group.ids.size() < 2) continue;
    group.key = group.read.front()->key;
    group.payload = merged_payload(group.read);
    plan.merges.groups.push_back(std::move(group));
  }
  // In key order: the batches take them so, and later entries find their group by key.
  sort_by_key(cancelled);
  sort_by_key(plan.merges.groups);
}

Result<Plan> plan_compaction(db::Connection& conn) {
  // One read transaction, so that the entries and the version come from one state of the file.
  auto tx = db::Transaction::begin(conn, db::TransactionKind::Deferred);
  if (!tx) return std::unexpected(tx.error());
  auto entries = conn.query_all(std::string(kEntryColumns) + "ORDER BY id", {}, read_entry);
  if (!entries) return std::unexpected(entries.error());
  auto version = data_version(conn);
  if (!version) return std::unexpected(version.error());
  Plan plan;
  plan.data_version = *version;
  plan.last_id = entries->empty() ? 0 : entries->back().id;
  plan.entries = std::move(*entries);
  group_entries(plan);
  return plan;
}

// ---- the writes ----------------------------------------------------------------------------

// Applies the groups as the read found them, by primary key: nobody else has written since.
Result<std::int64_t> apply_as_read(db::Connection& tx, std::span<const Group> cancelled,
                                   std::span<const Group> merges) {
  auto removed = delete_entries(tx, ids_of(cancelled));
  if (!removed) return removed;
  std::vector<const GroupKey*> entities;
  entities.reserve(cancelled.size());
  for (const auto& group : cancelled) entities.push_back(&group.key);
  if (auto gone = delete_local_entities(tx, entities); !gone) {
    return std::unexpected(gone.error());
  }
  auto rewrite = tx.prepare("UPDATE sync_queue SET payload = ?1 WHERE id = ?2");
  if (!rewrite) return std::unexpected(rewrite.error());
  std::vector<std::int64_t> merged_away;
  for (const auto& group : merges) {
    if (!group.payload) continue;
    rewrite->reset();
    if (auto bound = rewrite->bind_all({*group.payload, group.ids.front()}); !bound) {
      return std::unexpected(bound.error());
    }
    if (auto stepped = rewrite->step(); !stepped) return std::unexpected(stepped.error());
    merged_away.insert(merged_away.end(), group.ids.begin() + 1, group.ids.end());
  }
  auto merged = delete_entries(tx, merged_away);
  if (!merged) return merged;
  return *removed + *merged;
}

// Entries queued since `plan.last_id` that belong to a group of the plan join that group (their
// ids are larger, so each group's ids stay ascending); `plan.last_id` moves past them. Run at
// the start of each write transaction once others have written, so every change is decided on
// its group as it is then.
Status take_in_later_entries(db::Connection& tx, Plan& plan) {
  auto later = tx.query_all(std::string(kEntryColumns) + "WHERE id > ?1 ORDER BY id",
                            {plan.last_id}, read_entry);
  if (!later) return std::unexpected(later.error());
  auto join = [](std::vector<Group>& groups, const GroupKey& key, std::int64_t id) {
    auto it = std::lower_bound(groups.begin(), groups.end(), key,
                               [](const Group& group, const GroupKey& k) { return group.key < k; });
    if (it != groups.end() && it->key == key) it->ids.push_back(id);
  };
  for (const auto& entry : *later) {
    join(plan.cancelled.groups, GroupKey{"", entry.key.entity_type, entry.key.entity_id}, entry.id);
    join(plan.merges.groups, entry.key, entry.id);
    plan.last_id = entry.id;
  }
  return {};
}

}  // namespace

Result<std::int64_t> compact_queue(db::Connection& conn) {
  auto plan = plan_compaction(conn);
  if (!plan) return std::unexpected(plan.error());
  const std::size_t cancel_count = plan->cancelled.groups.size();
  const std::size_t merge_count = plan->merges.groups.size();
  // Each write transaction takes the next groups up to kEntriesPerTransaction entries:
  // cancellations first, so a merge never rewrites an entry that is about to go. Each group
  // changes whole, in one transaction; a failure ends the compaction with the groups before it
  // applied, as a later run would have found them.
  std::int64_t removed = 0;
  bool queue_as_read = true;
  std::size_t next_cancel = 0;
  std::size_t next_merge = 0;
  while (next_cancel < cancel_count || next_merge < merge_count) {
    std::size_t entries = 0;
    const std::size_t cancel_begin = next_cancel;
    while (next_cancel < cancel_count && entries < kEntriesPerTransaction) {
      entries += plan->cancelled.groups[next_cancel++].ids.size();
    }
    const std::size_t merge_begin = next_merge;
    while (next_cancel == cancel_count && next_merge < merge_count &&
           entries < kEntriesPerTransaction) {
      entries += plan->merges.groups[next_merge++].ids.size();
    }
    const auto cancel_batch = std::span<const Group>(plan->cancelled.groups)
                                  .subspan(cancel_begin, next_cancel - cancel_begin);
    const auto merge_batch =
        std::span<const Group>(plan->merges.groups).subspan(merge_begin, next_merge - merge_begin);
    auto batch = db::with_transaction(conn, [&](db::Connection& tx) -> Result<std::int64_t> {
      if (queue_as_read) {
        auto version = data_version(tx);
        if (!version) return std::unexpected(version.error());
        queue_as_read = *version == plan->data_version;
      }
      if (queue_as_read) return apply_as_read(tx, cancel_batch, merge_batch);
      // Another connection has written since the read: the groups are checked again.
      if (auto joined = take_in_later_entries(tx, *plan); !joined) {
        return std::unexpected(joined.error());
      }
      auto gone = cancel_created_and_deleted(tx, cancel_batch);
      if (!gone) return gone;
      auto merged = merge_pending_updates(tx, merge_batch);
      if (!merged) return merged;
      return *gone + *merged;
    });
    if (!batch) return batch;
    removed += *batch;
  }
  return removed;
}

}  // namespace kelmo::sync
