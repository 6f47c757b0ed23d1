// Queue compaction on a long offline queue, against its fair floor, and what it costs a local
// edit made while it runs.
//
//   BM_CompactQueue            compact_sync_queue on 10,000 entries (7,500 of them go), from the
//                              request line to the answer line, in turn with its floor: one read
//                              of the queue, grouping with hash maps, then deletes and merges by
//                              id in id order, statements kept, in write transactions of at
//                              most 500 entries (as ours keeps them, so that a local edit never
//                              waits long)
//   BM_CompactQueueLinear      ours on 10,000 entries against twice ours on 5,000: the row's
//                              value is 1.0 when the cost grows in step with the queue
//   BM_EditAlone               a local edit's write (its own write transaction) on that queue;
//                              the counter gives the slowest one (a WAL checkpoint's fsync)
//   BM_EditDuringCompaction    the slowest of the local edits made while a compaction runs;
//                              the counters give the edits' count and their mean
//
// Times are measured per iteration by hand (UseManualTime), so that seeding the queue again
// between iterations, and folding the seed's log into the file, is not counted.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "bench_env.h"
#include "db/database.h"
#include "db/pool.h"
#include "db/transaction.h"
#include "floor_json.h"
#include "json/write.h"
#include "sync/compaction.h"
#include "sync/operations.h"

namespace kelmo {
namespace {

using Clock = std::chrono::steady_clock;

// A queue of `entries` (a multiple of 4): a quarter of them for rows created, updated twice
// and deleted, half for pages updated twice; three in four go.
std::string seed_sql(int entries) {
  return fmt::format(
      "DELETE FROM sync_queue;\n"
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < {}),\n"
      "e(step, operation, entity_type, prefix, payload) AS (VALUES\n"
      "  (1, 'createRow', 'row', 'r', '{{}}'),"
      " (2, 'updateRow', 'row', 'r', '{{\"cells\":{{\"a\":1}}}}'),\n"
      "  (3, 'updateRow', 'row', 'r', '{{\"cells\":{{\"b\":2}}}}'),"
      " (4, 'deleteRow', 'row', 'r', '{{}}'),\n"
      "  (5, 'updatePage', 'page', 'p', '{{\"title\":\"A\",\"base_updated_at\":\"T1\"}}'),\n"
      "  (6, 'updatePage', 'page', 'p', '{{\"title\":\"B\",\"base_updated_at\":\"T2\"}}'))\n"
      "INSERT INTO sync_queue (operation, entity_type, entity_id, payload)\n"
      "SELECT e.operation, e.entity_type, e.prefix || n.i, e.payload FROM n JOIN e\n"
      "WHERE e.entity_type = 'page' OR n.i < {}\n"
      "ORDER BY n.i, e.step;",
      entries / 4 - 1, entries / 8);
}

constexpr int kEntries = 10'000;

class QueueEnv {
 public:
  QueueEnv() {
    auto pool = db::init_database(dir_.path());
    if (!pool) throw std::runtime_error(pool.error().message);
    pool_ = *pool;
  }

  db::PooledConnection connection() {
    auto conn = pool_->get();
    if (!conn) throw std::runtime_error(conn.error().message);
    return std::move(*conn);
  }

  void seed() {
    auto conn = connection();
    if (auto done = conn->execute_batch(seed_sql(kEntries)); !done) {
      throw std::runtime_error(done.error().message);
    }
  }

 private:
  testing::TempDir dir_;  // removed last, once the connections are closed
  std::shared_ptr<db::DbPool> pool_;
};

// A local edit's write: its queue entry, in a write transaction of its own.
void local_edit(db::Connection& conn, int n) {
  auto done = db::with_transaction(conn, [&](db::Connection& tx) -> Result<std::int64_t> {
    return tx.execute(
        "INSERT INTO sync_queue (operation, entity_type, entity_id, payload) "
        "VALUES ('updatePage', 'page', ?1, '{\"title\":\"C\"}')",
        {"edited-" + std::to_string(n)});
  });
  if (!done) throw std::runtime_error("local edit failed: " + done.error().message);
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// ---- the floor -------------------------------------------------------------------------------

struct Entry {
  std::int64_t id = 0;
  std::string operation;
  std::string entity_type;
  std::string entity_id;
  std::string payload;
  std::string status;
};

// What an operation is to compaction, looked up once per entry by name.
struct Role {
  bool cancelling_create = false;  // a create whose entity type has a delete
  bool deletes = false;
  bool merges = false;
  std::size_t place = 0;  // in the catalogue
};

std::unordered_map<std::string_view, Role> catalogue_roles() {
  std::unordered_map<std::string_view, Role> roles;
  for (std::size_t i = 0; i < sync::OPERATIONS.size(); ++i) {
    const sync::OperationInfo& info = sync::OPERATIONS[i];
    const bool type_has_delete = std::ranges::any_of(sync::OPERATIONS, [&](const auto& other) {
      return other.kind == sync::EditKind::Delete && other.entity_type == info.entity_type;
    });
    roles[info.name] =
        Role{info.kind == sync::EditKind::Create && type_has_delete,
             info.kind == sync::EditKind::Delete, info.kind == sync::EditKind::Update, i};
  }
  return roles;
}

// Later payloads over the first: base_updated_at stays the first one's, params and cells merge
// one level deep, every other key is replaced.
std::optional<std::string> merged_payload(const std::vector<const Entry*>& entries) {
  nlohmann::json merged;
  for (const Entry* entry : entries) {
    auto payload = nlohmann::json::parse(entry->payload, nullptr, false);
    if (!payload.is_object()) return std::nullopt;
    if (merged.is_null()) {
      merged = std::move(payload);
      continue;
    }
    for (auto& [key, value] : payload.items()) {
      if (key == "base_updated_at") {
        if (!merged.contains(key)) merged[key] = std::move(value);
      } else if ((key == "params" || key == "cells") && merged.contains(key) &&
                 merged[key].is_object() && value.is_object()) {
        merged[key].update(value);
      } else {
        merged[key] = std::move(value);
      }
    }
  }
  return to_json_text(merged);
}

// An entity by the texts of its entries.
struct EntityKey {
  std::string_view type;
  std::string_view id;
  bool operator==(const EntityKey&) const = default;
};

struct EntityKeyHash {
  std::size_t operator()(const EntityKey& key) const noexcept {
    const std::size_t type = std::hash<std::string_view>{}(key.type);
    return type ^ (std::hash<std::string_view>{}(key.id) + 0x9e3779b97f4a7c15ULL + (type << 6) +
                   (type >> 2));
  }
};

// One change of the queue: an entity's entries removed with its local row, or an update's
// entries merged into the first.
struct Change {
  std::vector<const Entry*> entries;
  bool cancel = false;
};

// Compaction with the least work: one read of the queue, entities and updates grouped with hash
// maps, the changes applied in the order of their first entry's id (so the deletes walk the
// table forwards), in write transactions of at most 500 entries, every statement prepared once
// and kept.
class CompactionFloor {
 public:
  explicit CompactionFloor(sqlite3* db)
      : db_(db),
        roles_(catalogue_roles()),
        select_(db,
                "SELECT id, operation, entity_type, entity_id, payload, status FROM sync_queue"
                " ORDER BY id"),
        begin_(db, "BEGIN IMMEDIATE"),
        commit_(db, "COMMIT"),
        remove_(db, "DELETE FROM sync_queue WHERE id = ?1"),
        rewrite_(db, "UPDATE sync_queue SET payload = ?1 WHERE id = ?2") {
    for (const sync::OperationInfo& info : sync::OPERATIONS) {
      for (std::string_view sql : sync::local_delete_statements(info.entity_type)) {
        if (!local_deletes_.contains(sql)) {
          local_deletes_.emplace(sql, std::make_unique<bench::Stmt>(db, sql));
        }
      }
    }
  }

  std::string run(bench::dom::parser& parser, const simdjson::padded_string& request) {
    const bench::dom::element root = bench::parse_checked(parser, request);
    std::vector<Entry> entries;
    while (select_.step()) {
      sqlite3_stmt* row = select_.get();
      entries.push_back({sqlite3_column_int64(row, 0), bench::column_text(row, 1),
                         bench::column_text(row, 2), bench::column_text(row, 3),
                         bench::column_text(row, 4), bench::column_text(row, 5)});
    }
    select_.reset();
    const std::int64_t removed = apply(group(entries));
    return R"({"id":)" + bench::canonical(bench::member(root, "id")) + R"(,"ok":)" +
           std::to_string(removed) + "}";
  }

 private:
  Role role_of(std::string_view operation) const {
    const auto it = roles_.find(operation);
    return it == roles_.end() ? Role{false, false, false, sync::OPERATIONS.size()} : it->second;
  }

  // The changes, in the order of their first entry (entries come in id order).
  std::vector<Change> group(const std::vector<Entry>& entries) const {
    struct Entity {
      bool created = false;
      bool deleted = false;
      std::size_t change = 0;
      bool has_change = false;
    };
    std::unordered_map<EntityKey, std::size_t, EntityKeyHash> numbers;
    numbers.reserve(entries.size());
    std::vector<Entity> entities;
    std::vector<std::size_t> entity_of(entries.size());
    std::vector<Role> roles(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const Entry& entry = entries[i];
      const auto [it, added] =
          numbers.try_emplace(EntityKey{entry.entity_type, entry.entity_id}, entities.size());
      if (added) entities.emplace_back();
      roles[i] = role_of(entry.operation);
      Entity& entity = entities[it->second];
      entity.created = entity.created || roles[i].cancelling_create;
      entity.deleted = entity.deleted || roles[i].deletes;
      entity_of[i] = it->second;
    }
    std::vector<Change> changes;
    // An update by entity number and catalogue place together.
    std::unordered_map<std::size_t, std::size_t> updates;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const Entry& entry = entries[i];
      Entity& entity = entities[entity_of[i]];
      if (entity.created && entity.deleted) {
        if (!entity.has_change) {
          entity.change = changes.size();
          entity.has_change = true;
          changes.push_back({{}, true});
        }
        changes[entity.change].entries.push_back(&entry);
        continue;
      }
      if (entry.status != "pending" || !roles[i].merges) continue;
      const auto [it, added] = updates.try_emplace(
          entity_of[i] * (sync::OPERATIONS.size() + 1) + roles[i].place, changes.size());
      if (added) changes.push_back({{}, false});
      changes[it->second].entries.push_back(&entry);
    }
    return changes;
  }

  std::int64_t apply(const std::vector<Change>& changes) {
    std::int64_t removed = 0;
    const auto drop = [&](const Entry* entry) {
      remove_.integer(1, entry->id);
      remove_.run();
      removed += sqlite3_changes(db_);
    };
    std::size_t in_transaction = 0;
    for (const Change& change : changes) {
      if (!change.cancel && change.entries.size() < 2) continue;
      if (in_transaction == 0) begin_.run();
      if (change.cancel) {
        for (const Entry* entry : change.entries) drop(entry);
        const Entry& first = *change.entries.front();
        for (std::string_view sql : sync::local_delete_statements(first.entity_type)) {
          bench::Stmt& statement = *local_deletes_.at(sql);
          statement.view(1, first.entity_id);
          statement.run();
        }
      } else if (auto payload = merged_payload(change.entries)) {
        rewrite_.view(1, *payload);
        rewrite_.integer(2, change.entries.front()->id);
        rewrite_.run();
        for (std::size_t i = 1; i < change.entries.size(); ++i) drop(change.entries[i]);
      }
      in_transaction += change.entries.size();
      if (in_transaction >= 500) {
        commit_.run();
        in_transaction = 0;
      }
    }
    if (in_transaction > 0) commit_.run();
    return removed;
  }

  sqlite3* db_;
  std::unordered_map<std::string_view, Role> roles_;
  bench::Stmt select_;
  bench::Stmt begin_;
  bench::Stmt commit_;
  bench::Stmt remove_;
  bench::Stmt rewrite_;
  std::unordered_map<std::string_view, std::unique_ptr<bench::Stmt>> local_deletes_;
};

// ---- the rows ------------------------------------------------------------------------------

constexpr std::string_view kCompactRequest = R"({"id":1,"cmd":"compact_sync_queue","args":{}})";
constexpr std::string_view kQueueSql =
    "SELECT id, operation, entity_type, entity_id, payload, status FROM sync_queue ORDER BY id";

void BM_CompactQueue(benchmark::State& state) {
  bench::Env floor_env;
  bench::Env env;
  const std::string seed = seed_sql(kEntries);
  const simdjson::padded_string padded{std::string(kCompactRequest)};
  bench::dom::parser parser;
  // Seeding writes the queue through the log; folded into the file before each timed pair, so
  // that neither side's run pays for a checkpoint of the seed.
  const auto reseed = [&](bench::Env& target, const std::string& sql) {
    target.exec(sql + "PRAGMA wal_checkpoint(TRUNCATE);");
  };
  reseed(floor_env, seed);
  reseed(env, seed);
  CompactionFloor floor(floor_env.raw());
  bench::expect_same("compaction answer", floor.run(parser, padded),
                     env.call_line(kCompactRequest));
  bench::expect_same("queue after compaction", bench::query_rows(floor_env.raw(), kQueueSql),
                     bench::query_rows(env.raw(), kQueueSql));
  bench::paired_loop(
      state, [&] { benchmark::DoNotOptimize(floor.run(parser, padded)); },
      [&] { benchmark::DoNotOptimize(env.call_line(kCompactRequest)); },
      [&] {
        reseed(floor_env, seed);
        reseed(env, seed);
      });
}

// Twice the queue against twice the time: the floor's time is twice that of the half queue.
void BM_CompactQueueLinear(benchmark::State& state) {
  bench::Env half_env;
  bench::Env env;
  const std::string half_seed = seed_sql(kEntries / 2);
  const std::string seed = seed_sql(kEntries);
  const auto times = bench::paired_loop(
      state, [&] { benchmark::DoNotOptimize(half_env.call_line(kCompactRequest)); },
      [&] { benchmark::DoNotOptimize(env.call_line(kCompactRequest)); },
      [&] {
        half_env.exec(half_seed + "PRAGMA wal_checkpoint(TRUNCATE);");
        env.exec(seed + "PRAGMA wal_checkpoint(TRUNCATE);");
      });
  bench::report_pair(state, {2 * times.floor_s, times.ours_s, times.ratio / 2, times.ratio_q1 / 2,
                             times.ratio_q3 / 2});
}

void BM_EditAlone(benchmark::State& state) {
  QueueEnv env;
  env.seed();
  auto conn = env.connection();
  int n = 0;
  double slowest = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    local_edit(*conn, n++);
    const double took = seconds_since(start);
    slowest = std::max(slowest, took);
    state.SetIterationTime(took);
  }
  state.counters["slowest_us"] = slowest * 1e6;
}

void BM_EditDuringCompaction(benchmark::State& state) {
  QueueEnv env;
  auto compactor = env.connection();
  auto editor = env.connection();
  std::size_t edits = 0;
  double total = 0;
  for (auto _ : state) {
    env.seed();
    std::atomic<bool> done{false};
    std::thread compaction([&] {
      auto removed = sync::compact_queue(*compactor);
      if (!removed) std::abort();
      done = true;
    });
    double slowest = 0;
    int n = 0;
    while (!done.load()) {
      const auto start = Clock::now();
      local_edit(*editor, n++);
      const double took = seconds_since(start);
      slowest = std::max(slowest, took);
      total += took;
      ++edits;
    }
    compaction.join();
    state.SetIterationTime(slowest);
  }
  state.counters["edits"] = static_cast<double>(edits);
  state.counters["mean_edit_us"] = edits == 0 ? 0 : total / static_cast<double>(edits) * 1e6;
}

}  // namespace
}  // namespace kelmo

// Enough pairs for a median whatever --benchmark_min_time says: one pair takes a few tenths of
// a second, so a short minimum time would leave one or two. A pair's ratio swings by 10% or
// more either way on a busy machine (the queue is written to disk), and the goals leave about
// that much, so the median needs a score of pairs to keep its verdict from run to run; an even
// count, so that as many pairs run the floor first as run ours first.
BENCHMARK(kelmo::BM_CompactQueue)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(kelmo::BM_CompactQueueLinear)
    ->UseManualTime()
    ->Iterations(20)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(kelmo::BM_EditAlone)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(kelmo::BM_EditDuringCompaction)->UseManualTime()->Unit(benchmark::kMillisecond);
