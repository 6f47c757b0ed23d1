// Local edits: the one way the program changes cached content offline. Each edit writes its
// table change and its sync-queue entry in one transaction, so neither exists without the
// other; any error rolls both back and the edit answers that error.
//
// How an edit command uses it:
//   1. take the current time once (records::now_rfc3339_utc()), before the transaction, and
//      stamp every time column it writes with that one text;
//   2. call run_local_edit with
//        change(conn)    -> Result<QueueEntry> or Result<std::optional<QueueEntry>>: the table
//                           change (and any read it needs first); it answers the entry to
//                           queue, or none for an edit that queues nothing;
//        read_back(conn) -> Result<T> or Status: the read of what the command answers, run
//                           after the entry is queued; its failure (such as "Query returned no
//                           rows" for an id that is not cached) undoes the whole edit.
//
// A read inside change that fails fails the edit the same way: nothing written, nothing queued,
// for every kind of entity. An edit whose read may fail without that says so in one line at
// the read (the position of a new item, a page's conflict base, a favorite's id).
//
// Thread-safety: as the connection's (one thread at a time); the pool form checks out its own.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "db/connection.h"
#include "db/pool.h"
#include "db/transaction.h"
#include "support/is_optional.h"
#include "support/result.h"
#include "sync/operations.h"

namespace kelmo::sync {

struct QueueEntry {
  SyncOperation operation;
  std::string entity_id;
  // Stored as JSON text with its keys sorted at every level. Not used by operations with a
  // fixed payload.
  nlohmann::json payload = nlohmann::json::object();
};

// Inserts the entry into sync_queue with the operation's name and entity type from the
// catalogue; every other column takes its default (status 'pending').
Status enqueue(db::Connection& conn, const QueueEntry& entry);

// The change of a local delete: removes the entity of `entry` by the catalogue's statements
// for its operation's entity type (local_delete_statements, as discard and compaction do) and
// answers the entry to queue. A missing row is no error: the delete is queued all the same.
Result<QueueEntry> delete_locally(db::Connection& conn, QueueEntry entry);

namespace detail {

template <class Change>
Status change_and_enqueue(db::Connection& conn, Change& change) {
  auto entry = change(conn);
  if (!entry) return std::unexpected(std::move(entry.error()));
  using Entry = typename std::decay_t<decltype(entry)>::value_type;
  static_assert(
      std::is_same_v<Entry, QueueEntry> || std::is_same_v<Entry, std::optional<QueueEntry>>,
      "change must answer Result<QueueEntry> or Result<std::optional<QueueEntry>>");
  if constexpr (is_optional_v<Entry>) {
    if (!*entry) return {};
    return enqueue(conn, **entry);
  } else {
    return enqueue(conn, *entry);
  }
}

}  // namespace detail

// Runs change, the queue insert and read_back in one transaction on `conn` (which must not be
// inside one already), committing only when all succeeded.
template <class Change, class ReadBack>
auto run_local_edit(db::Connection& conn, Change&& change, ReadBack&& read_back)
    -> std::invoke_result_t<ReadBack&, db::Connection&> {
  using Answer = std::invoke_result_t<ReadBack&, db::Connection&>;
  return db::with_transaction(conn, [&](db::Connection& tx) -> Answer {
    if (auto queued = detail::change_and_enqueue(tx, change); !queued) {
      return std::unexpected(std::move(queued.error()));
    }
    return read_back(tx);
  });
}

// The same for an edit that answers nothing.
template <class Change>
Status run_local_edit(db::Connection& conn, Change&& change) {
  return run_local_edit(conn, std::forward<Change>(change),
                        [](db::Connection&) -> Status { return {}; });
}

// The same on a connection checked out of `pool` for the edit; no connection answers the
// pool's error text.
template <class Change, class... ReadBack>
auto run_local_edit(db::DbPool& pool, Change&& change, ReadBack&&... read_back)
    -> decltype(run_local_edit(std::declval<db::Connection&>(), std::forward<Change>(change),
                               std::forward<ReadBack>(read_back)...)) {
  return pool.with_connection([&](db::Connection& conn) {
    return run_local_edit(conn, std::forward<Change>(change), std::forward<ReadBack>(read_back)...);
  });
}

}  // namespace kelmo::sync
