// Queue compaction on a long offline queue, against its floor, and what it costs a local edit
// made while it runs.
//
//   BM_CompactQueue_Floor      one read of every queued entry: the least any compaction does
//   BM_CompactQueue            compact_queue on 10,000 entries (7,500 of them go)
//   BM_EditAlone               a local edit's write (its own write transaction) on that queue;
//                              the counter gives the slowest one (a WAL checkpoint's fsync)
//   BM_EditDuringCompaction    the slowest of the local edits made while a compaction runs;
//                              the counters give the edits' count and their mean
//
// Times are measured per iteration by hand (UseManualTime), so that seeding the queue again
// between iterations is not counted.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench_env.h"
#include "db/database.h"
#include "db/pool.h"
#include "db/transaction.h"
#include "sync/compaction.h"

namespace kelmo {
namespace {

using Clock = std::chrono::steady_clock;

// 1,250 rows created, updated twice and deleted, and 2,500 pages updated twice.
constexpr std::string_view kSeedSql =
    "DELETE FROM sync_queue;\n"
    "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 2499),\n"
    "e(step, operation, entity_type, prefix, payload) AS (VALUES\n"
    "  (1, 'createRow', 'row', 'r', '{}'), (2, 'updateRow', 'row', 'r', '{\"cells\":{\"a\":1}}'),\n"
    "  (3, 'updateRow', 'row', 'r', '{\"cells\":{\"b\":2}}'), (4, 'deleteRow', 'row', 'r', '{}'),\n"
    "  (5, 'updatePage', 'page', 'p', '{\"title\":\"A\",\"base_updated_at\":\"T1\"}'),\n"
    "  (6, 'updatePage', 'page', 'p', '{\"title\":\"B\",\"base_updated_at\":\"T2\"}'))\n"
    "INSERT INTO sync_queue (operation, entity_type, entity_id, payload)\n"
    "SELECT e.operation, e.entity_type, e.prefix || n.i, e.payload FROM n JOIN e\n"
    "WHERE e.entity_type = 'page' OR n.i < 1250\n"
    "ORDER BY n.i, e.step;";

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
    if (auto done = conn->execute_batch(kSeedSql); !done) {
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

void BM_CompactQueue_Floor(benchmark::State& state) {
  QueueEnv env;
  env.seed();
  auto conn = env.connection();
  double total = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto rows =
        conn->query_all("SELECT id, operation, entity_type, entity_id, payload FROM sync_queue", {},
                        [](const db::Row& row) { return row.get<std::string>(4); });
    if (!rows || rows->size() != 10'000) throw std::runtime_error("floor read failed");
    const double took = seconds_since(start);
    total += took;
    state.SetIterationTime(took);
  }
  bench::record_baseline("compact_queue", total / static_cast<double>(state.iterations()));
}

void BM_CompactQueue(benchmark::State& state) {
  QueueEnv env;
  auto conn = env.connection();
  double total = 0;
  for (auto _ : state) {
    env.seed();
    const auto start = Clock::now();
    auto removed = sync::compact_queue(*conn);
    const double took = seconds_since(start);
    total += took;
    state.SetIterationTime(took);
    if (!removed || *removed != 7'500) throw std::runtime_error("compaction failed");
  }
  bench::report_ratio(state, "compact_queue", total / static_cast<double>(state.iterations()));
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

BENCHMARK(kelmo::BM_CompactQueue_Floor)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(kelmo::BM_CompactQueue)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(kelmo::BM_EditAlone)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(kelmo::BM_EditDuringCompaction)->UseManualTime()->Unit(benchmark::kMillisecond);
