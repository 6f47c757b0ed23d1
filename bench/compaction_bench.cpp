// Queue compaction on a long offline queue, against its fair floor, and what it costs a local
// edit made while it runs.
//
//   BM_CompactQueue            compact_sync_queue on 10,000 entries (7,500 of them go), from the
//                              request line to the answer line, in turn with its floor: one read
//                              of the queue, grouping in memory, then deletes and merges by id
//                              in write transactions of at most 500 entries (as ours keeps
//                              them, so that a local edit never waits long)
//   BM_CompactQueueLinear      ours on 10,000 entries against twice ours on 5,000: the row's
//                              value is 1.0 when the cost grows in step with the queue
//   BM_EditAlone               a local edit's write (its own write transaction) on that queue;
//                              the counter gives the slowest one (a WAL checkpoint's fsync)
//   BM_EditDuringCompaction    the slowest of the local edits made while a compaction runs;
//                              the counters give the edits' count and their mean
//
// Times are measured per iteration by hand (UseManualTime), so that seeding the queue again
// between iterations is not counted.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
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

bool has_kind(std::string_view operation, sync::EditKind kind) {
  return std::ranges::any_of(sync::OPERATIONS, [&](const sync::OperationInfo& info) {
    return info.kind == kind && info.name == operation;
  });
}

bool entity_type_has_delete(std::string_view entity_type) {
  return std::ranges::any_of(sync::OPERATIONS, [&](const sync::OperationInfo& info) {
    return info.kind == sync::EditKind::Delete && info.entity_type == entity_type;
  });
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
        if (!merged.contains(key)) merged[key] = value;
      } else if ((key == "params" || key == "cells") && merged.contains(key) &&
                 merged[key].is_object() && value.is_object()) {
        merged[key].update(value);
      } else {
        merged[key] = value;
      }
    }
  }
  return to_json_text(merged);
}

// One change of the queue: an entity's entries removed with its local row, or an update's
// entries merged into the first.
struct Change {
  std::vector<const Entry*> entries;
  bool cancel = false;
};

std::string floor_compact(sqlite3* db, bench::dom::parser& parser,
                          const simdjson::padded_string& request) {
  const bench::dom::element root = bench::parse_checked(parser, request);
  std::vector<Entry> entries;
  {
    bench::Stmt select(
        db, "SELECT id, operation, entity_type, entity_id, payload, status FROM sync_queue"
            " ORDER BY id");
    while (select.step()) {
      sqlite3_stmt* row = select.get();
      entries.push_back({sqlite3_column_int64(row, 0), bench::column_text(row, 1),
                         bench::column_text(row, 2), bench::column_text(row, 3),
                         bench::column_text(row, 4), bench::column_text(row, 5)});
    }
  }

  struct Entity {
    std::vector<const Entry*> entries;
    bool created = false;
    bool deleted = false;
  };
  std::map<std::pair<std::string_view, std::string_view>, Entity> entities;
  for (const Entry& entry : entries) {
    Entity& entity = entities[{entry.entity_type, entry.entity_id}];
    entity.entries.push_back(&entry);
    entity.created = entity.created || (has_kind(entry.operation, sync::EditKind::Create) &&
                                        entity_type_has_delete(entry.entity_type));
    entity.deleted = entity.deleted || has_kind(entry.operation, sync::EditKind::Delete);
  }
  std::vector<Change> changes;
  std::map<std::tuple<std::string_view, std::string_view, std::string_view>, Change> updates;
  for (auto& [key, entity] : entities) {
    if (entity.created && entity.deleted) {
      changes.push_back({std::move(entity.entries), true});
      continue;
    }
    for (const Entry* entry : entity.entries) {
      if (entry->status != "pending" || !has_kind(entry->operation, sync::EditKind::Update)) {
        continue;
      }
      updates[{entry->operation, key.first, key.second}].entries.push_back(entry);
    }
  }
  for (auto& [key, update] : updates) {
    if (update.entries.size() > 1) changes.push_back(std::move(update));
  }

  std::int64_t removed = 0;
  bench::Stmt remove(db, "DELETE FROM sync_queue WHERE id = ?1");
  bench::Stmt rewrite(db, "UPDATE sync_queue SET payload = ?1 WHERE id = ?2");
  std::map<std::string_view, std::unique_ptr<bench::Stmt>> local_deletes;
  const auto drop = [&](const Entry* entry) {
    remove.integer(1, entry->id);
    remove.run();
    removed += sqlite3_changes(db);
  };
  std::size_t in_transaction = 0;
  for (const Change& change : changes) {
    if (in_transaction == 0) bench::Stmt(db, "BEGIN IMMEDIATE").run();
    if (change.cancel) {
      for (const Entry* entry : change.entries) drop(entry);
      const Entry& first = *change.entries.front();
      for (std::string_view sql : sync::local_delete_statements(first.entity_type)) {
        auto& statement = local_deletes[sql];
        if (!statement) statement = std::make_unique<bench::Stmt>(db, sql);
        statement->view(1, first.entity_id);
        statement->run();
      }
    } else if (auto payload = merged_payload(change.entries)) {
      rewrite.view(1, *payload);
      rewrite.integer(2, change.entries.front()->id);
      rewrite.run();
      for (std::size_t i = 1; i < change.entries.size(); ++i) drop(change.entries[i]);
    }
    in_transaction += change.entries.size();
    if (in_transaction >= 500) {
      bench::Stmt(db, "COMMIT").run();
      in_transaction = 0;
    }
  }
  if (in_transaction > 0) bench::Stmt(db, "COMMIT").run();
  return R"({"id":)" + bench::canonical(bench::member(root, "id")) + R"(,"ok":)" +
         std::to_string(removed) + "}";
}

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
  floor_env.exec(seed);
  env.exec(seed);
  bench::expect_same("compaction answer", floor_compact(floor_env.raw(), parser, padded),
                     env.call_line(kCompactRequest));
  bench::expect_same("queue after compaction", bench::query_rows(floor_env.raw(), kQueueSql),
                     bench::query_rows(env.raw(), kQueueSql));
  bench::paired_loop(
      state,
      [&] { benchmark::DoNotOptimize(floor_compact(floor_env.raw(), parser, padded)); },
      [&] { benchmark::DoNotOptimize(env.call_line(kCompactRequest)); },
      [&] {
        floor_env.exec(seed);
        env.exec(seed);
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
        half_env.exec(half_seed);
        env.exec(seed);
      });
  bench::report_pair(state, 2 * times.floor_s, times.ours_s);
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
// a second, so a short minimum time would leave one or two.
BENCHMARK(kelmo::BM_CompactQueue)->UseManualTime()->Iterations(7)->Unit(benchmark::kMillisecond);
BENCHMARK(kelmo::BM_CompactQueueLinear)
    ->UseManualTime()
    ->Iterations(7)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(kelmo::BM_EditAlone)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(kelmo::BM_EditDuringCompaction)->UseManualTime()->Unit(benchmark::kMillisecond);
