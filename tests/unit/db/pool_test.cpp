#include "db/pool.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "db/database.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace kelmo::db {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// Durations short enough for a unit test; nothing below depends on them being met exactly.
PoolSettings quick(std::size_t max_size = 5) {
  PoolSettings s;
  s.max_size = max_size;
  s.connection_timeout = 1s;
  return s;
}

// As at start-up, one connection sets the file up before the pool opens its own.
std::shared_ptr<DbPool> build(const std::filesystem::path& file, PoolSettings settings) {
  {
    auto setup = Connection::open(file);
    EXPECT_TRUE(setup && init_connection(*setup));
  }
  auto pool = DbPool::build(file, settings);
  EXPECT_TRUE(pool) << pool.error().message;
  return pool ? *pool : nullptr;
}

// As start-up builds it: on the set-up connection, which then serves the first check-out.
std::shared_ptr<DbPool> build_on_setup_connection(const std::filesystem::path& file) {
  auto first = Connection::open(file);
  if (!first || !init_connection(*first)) throw std::runtime_error("set-up connection failed");
  auto pool = DbPool::build(file, quick(), std::move(*first));
  if (!pool) throw std::runtime_error(pool.error().message);
  return *pool;
}

PooledConnection take(DbPool& pool) {
  auto conn = pool.get();
  if (!conn) throw std::runtime_error(conn.error().message);
  return std::move(*conn);
}

bool has_marker(Connection& conn) {
  auto found = conn.query_row("SELECT count(*) FROM temp.sqlite_master WHERE name = 'marker'", {},
                              [](const Row& r) { return r.get<std::int64_t>(0); });
  return found && *found == 1;
}

TEST(DbPool, SixthCheckoutTimesOutAndAReleaseWakesAWaiter) {
  TempDir dir;
  auto pool = build(dir / "kelmo.db", quick());
  ASSERT_TRUE(pool);
  std::vector<PooledConnection> held;
  for (int i = 0; i < 5; ++i) {
    auto conn = pool->get();
    ASSERT_TRUE(conn) << conn.error().message;
    held.push_back(std::move(*conn));
  }
  auto sixth = pool->get();
  ASSERT_FALSE(sixth);
  EXPECT_EQ(sixth.error().message, "timed out waiting for connection");

  // A caller that is waiting gets the connection given back meanwhile.
  PoolSettings patient = quick();
  patient.connection_timeout = 20s;
  TempDir other;
  auto slow = build(other / "kelmo.db", patient);
  ASSERT_TRUE(slow);
  std::vector<PooledConnection> all;
  for (int i = 0; i < 5; ++i) all.push_back(take(*slow));
  auto waiter = std::async(std::launch::async, [&] { return slow->get().has_value(); });
  all.pop_back();
  EXPECT_TRUE(waiter.get());
}

// Start-up hands the pool its set-up connection and serves as soon as that one is there: build
// neither waits for the other connections nor fails while they cannot be opened.
TEST(DbPool, BuildTakesTheGivenConnectionFirstAndDoesNotWaitForTheOthers) {
  TempDir dir;
  std::filesystem::create_directory(dir / "data");
  auto first = Connection::open(dir / "data" / "kelmo.db");
  ASSERT_TRUE(first && init_connection(*first));
  ASSERT_TRUE(first->execute_batch("CREATE TEMP TABLE marker (x)"));
  // With the folder gone, every other open fails and is retried.
  std::filesystem::remove_all(dir / "data");
  PoolSettings settings = quick();
  settings.retry_delay = 60s;
  auto pool = DbPool::build(dir / "data" / "kelmo.db", settings, std::move(*first));
  ASSERT_TRUE(pool) << pool.error().message;
  auto conn = (*pool)->get();
  ASSERT_TRUE(conn) << conn.error().message;
  EXPECT_TRUE(has_marker(**conn));
}

// How many of this process's descriptors have `file` open: one per connection.
std::size_t connections_to(const std::filesystem::path& file) {
  const auto wanted = std::filesystem::canonical(file);
  std::size_t count = 0;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    if (std::filesystem::read_symlink(fd.path(), error) == wanted) ++count;
  }
  return count;
}

// The set-up connection serves start-up's first check-out alone; from the second on, the pool
// keeps all five open.
TEST(DbPool, OpensTheOthersFromTheSecondCheckOut) {
  TempDir dir;
  const auto file = dir / "kelmo.db";
  auto pool = build_on_setup_connection(file);
  { auto used = take(*pool); }
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(connections_to(file), 1u);
  { auto again = take(*pool); }
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (connections_to(file) < 5 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(connections_to(file), 5u);
  // Five at once, none opened twice.
  std::vector<PooledConnection> held;
  for (int i = 0; i < 5; ++i) held.push_back(take(*pool));
  EXPECT_EQ(connections_to(file), 5u);
}

// At exit the pool serves its last uses with the connections it has and opens no more.
TEST(DbPool, OpensNothingOnceOpeningIsStopped) {
  TempDir dir;
  const auto file = dir / "kelmo.db";
  auto pool = build_on_setup_connection(file);
  { auto used = take(*pool); }
  pool->stop_opening();
  for (int i = 0; i < 3; ++i) auto again = take(*pool);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(connections_to(file), 1u);
}

TEST(DbPool, BuildFailureReportsTheLastOpenErrorOnce) {
  TempDir dir;
  testing::LogCapture logs;
  PoolSettings settings = quick(1);
  settings.connection_timeout = 1s;
  auto pool = DbPool::build(dir / "missing" / "kelmo.db", settings);
  ASSERT_FALSE(pool);
  EXPECT_EQ(pool.error().message, "timed out waiting for connection: unable to open database file");
  auto errors = logs.messages("kelmo_desktop_lib::db", "ERROR");
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(errors.front(), "unable to open database file");
}

TEST(DbPool, LastOpenErrorIsClearedOnceReported) {
  TempDir dir;
  std::filesystem::create_directory(dir / "data");
  PoolSettings settings = quick(1);
  settings.idle_timeout = 10ms;
  settings.sweep_period = 10ms;
  settings.retry_delay = 60s;  // one failure, then the opener waits out the test
  auto pool = build(dir / "data" / "kelmo.db", settings);
  ASSERT_TRUE(pool);
  // The folder goes away: once the sweep closes the idle connection, its replacement fails.
  std::filesystem::remove_all(dir / "data");

  std::optional<std::string> reported;
  for (int attempt = 0; attempt < 100 && !reported; ++attempt) {
    std::this_thread::sleep_for(30ms);  // idle long enough for the sweep
    auto conn = pool->get();
    if (!conn && conn.error().message != "timed out waiting for connection") {
      reported = conn.error().message;
    }
  }
  ASSERT_TRUE(reported) << "the replacement open never failed";
  EXPECT_EQ(*reported, "timed out waiting for connection: unable to open database file");
  auto again = pool->get();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "timed out waiting for connection");
}

TEST(DbPool, ConnectionGivenBackInsideATransactionDoesNotLeakIt) {
  TempDir dir;
  testing::LogCapture logs;
  auto pool = build(dir / "kelmo.db", quick(1));
  ASSERT_TRUE(pool);
  {
    auto conn = pool->get();
    ASSERT_TRUE(conn);
    ASSERT_TRUE((*conn)->execute_batch("CREATE TABLE t (id TEXT)"));
  }
  {
    auto conn = pool->get();
    ASSERT_TRUE(conn);
    // Given back with the transaction open (an early return that skipped the commit): the
    // pool must undo it before anyone else gets this connection.
    ASSERT_TRUE((*conn)->execute_batch("BEGIN IMMEDIATE; INSERT INTO t VALUES ('leaked');"));
  }
  auto next = pool->get();
  ASSERT_TRUE(next) << next.error().message;
  EXPECT_TRUE((*next)->is_autocommit());
  auto rows = (*next)->query_row("SELECT count(*) FROM t", {},
                                 [](const Row& r) { return r.get<std::int64_t>(0); });
  ASSERT_TRUE(rows);
  EXPECT_EQ(*rows, 0);
  // The file is not left locked for other connections either.
  auto other = Connection::open(dir / "kelmo.db");
  ASSERT_TRUE(other);
  EXPECT_TRUE(other->execute("INSERT INTO t VALUES ('after')"));
  EXPECT_EQ(logs.messages("kelmo_desktop_lib::db", "WARN").size(), 1u);
}

TEST(DbPool, OldConnectionsAreReplacedWithTheSettingsApplied) {
  struct Case {
    const char* why;
    std::chrono::milliseconds idle_timeout;
    std::chrono::milliseconds max_lifetime;
  };
  for (const Case& c : {Case{"idle too long", 20ms, 30min}, Case{"open too long", 10min, 20ms}}) {
    TempDir dir;
    PoolSettings settings = quick(1);
    settings.idle_timeout = c.idle_timeout;
    settings.max_lifetime = c.max_lifetime;
    settings.sweep_period = 10ms;
    settings.connection_timeout = 5s;
    auto pool = build(dir / "kelmo.db", settings);
    ASSERT_TRUE(pool);
    {
      auto conn = pool->get();
      ASSERT_TRUE(conn);
      ASSERT_TRUE((*conn)->execute_batch("CREATE TEMP TABLE marker (x)"));
    }
    // The marker lives only on the connection that made it: once it is gone, the connection
    // was closed by the sweep and a new one opened.
    bool replaced = false;
    for (int attempt = 0; attempt < 100 && !replaced; ++attempt) {
      std::this_thread::sleep_for(40ms);  // long enough for the sweep
      auto conn = pool->get();
      ASSERT_TRUE(conn) << conn.error().message;
      if (has_marker(**conn)) continue;
      replaced = true;
      auto fk = (*conn)->query_row("PRAGMA foreign_keys", {},
                                   [](const Row& r) { return r.get<std::int64_t>(0); });
      ASSERT_TRUE(fk);
      EXPECT_EQ(*fk, 1) << c.why;
      auto cache = (*conn)->query_row("PRAGMA cache_size", {},
                                      [](const Row& r) { return r.get<std::int64_t>(0); });
      ASSERT_TRUE(cache);
      EXPECT_EQ(*cache, -8000) << c.why;
    }
    EXPECT_TRUE(replaced) << c.why;
  }
}

TEST(DbPool, ConnectionInUseIsNeverSwept) {
  TempDir dir;
  PoolSettings settings = quick(1);
  settings.max_lifetime = 1ms;
  settings.sweep_period = 5ms;
  auto pool = build(dir / "kelmo.db", settings);
  ASSERT_TRUE(pool);
  auto conn = pool->get();
  ASSERT_TRUE(conn);
  ASSERT_TRUE((*conn)->execute_batch("CREATE TEMP TABLE marker (x)"));
  std::this_thread::sleep_for(50ms);  // several sweeps pass while it is held
  EXPECT_TRUE(has_marker(**conn));
  EXPECT_TRUE((*conn)->execute("INSERT INTO marker VALUES (1)"));
}

TEST(DbPool, ForeignKeysCascadeOnEveryPooledConnection) {
  TempDir dir;
  auto pool = init_database(dir.path(), quick());
  ASSERT_TRUE(pool) << pool.error().message;
  std::vector<PooledConnection> held;
  for (int i = 0; i < 5; ++i) held.push_back(take(**pool));
  for (std::size_t i = 0; i < held.size(); ++i) {
    Connection& c = *held[i];
    const std::string db = "db" + std::to_string(i);
    ASSERT_TRUE(
        c.execute("INSERT INTO databases (id, workspace_id, page_id, created_by, "
                  "created_at, updated_at) VALUES (?1, 'w', 'p', 'u', 't', 't')",
                  {db}));
    ASSERT_TRUE(
        c.execute("INSERT INTO database_properties (id, database_id, name, type, "
                  "created_at) VALUES (?1, ?2, 'Name', 'text', 't')",
                  {db + "-prop", db}));
    auto orphan = c.execute(
        "INSERT INTO database_views (id, database_id, name, type, created_by, "
        "created_at, updated_at) VALUES ('v', 'nowhere', 'n', 't', 'u', 't', "
        "'t')");
    ASSERT_FALSE(orphan);
    EXPECT_EQ(orphan.error().message, "FOREIGN KEY constraint failed");
    ASSERT_TRUE(c.execute("DELETE FROM databases WHERE id = ?1", {db}));
    auto left = c.query_row("SELECT count(*) FROM database_properties WHERE database_id = ?1", {db},
                            [](const Row& r) { return r.get<std::int64_t>(0); });
    ASSERT_TRUE(left);
    EXPECT_EQ(*left, 0) << "connection " << i;
  }
}

}  // namespace
}  // namespace kelmo::db
