/*
 * Checks against a real SQLite file that a transaction commits whole or leaves nothing behind, and
 * that a write meeting another connection's lock waits instead of failing. The fixture opens one
 * connection on kelmo.db and creates t for each test; the test that needs a lock holder opens a
 * second connection on the same file. The concurrency test takes its connections from a pool
 * instead, since its threads must write at the same time. Autocommit shows whether a transaction
 * is open: SQLite turns it off at BEGIN and on again at COMMIT or ROLLBACK.
 */
#include "db/transaction.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "db/database.h"
#include "db/pool.h"
#include "support/temp_dir.h"

namespace kelmo::db {
namespace {

using testing::TempDir;

// A failed query gives -1, which no real count can equal, so the caller's comparison fails instead
// of the helper throwing.
std::int64_t count_rows(Connection& conn) {
  auto n = conn.query_row("SELECT count(*) FROM t", {},
                          [](const Row& r) { return r.get<std::int64_t>(0); });
  return n ? *n : -1;
}

class DbTransaction : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = Connection::open(dir_ / "kelmo.db");
    ASSERT_TRUE(opened);
    conn_ = std::move(*opened);
    ASSERT_TRUE(init_connection(conn_));
    // The primary key lets a test make the second insert of the same id fail.
    ASSERT_TRUE(conn_.execute_batch("CREATE TABLE t (id TEXT PRIMARY KEY)"));
  }
  TempDir dir_;
  // Declared after dir_, so it is destroyed first and the connection closes before its folder
  // object goes.
  Connection conn_;
};

TEST_F(DbTransaction, RollsBackUnlessCommitted) {
  {
    // No commit follows, so the end of this scope destroys tx and must undo the insert.
    auto tx = Transaction::begin(conn_);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(conn_.execute("INSERT INTO t VALUES ('dropped')"));
    EXPECT_FALSE(conn_.is_autocommit());
  }
  EXPECT_TRUE(conn_.is_autocommit());
  EXPECT_EQ(count_rows(conn_), 0);
  {
    auto tx = Transaction::begin(conn_);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(conn_.execute("INSERT INTO t VALUES ('kept')"));
    ASSERT_TRUE(tx->commit());
  }
  EXPECT_EQ(count_rows(conn_), 1);
}

TEST_F(DbTransaction, EndedBySQLiteStillDestroysQuietly) {
  auto tx = Transaction::begin(conn_);
  ASSERT_TRUE(tx);
  // The transaction ends behind the object's back; its own rollback then has nothing to do.
  ASSERT_TRUE(conn_.execute_batch("ROLLBACK"));
  tx->rollback();
  EXPECT_TRUE(conn_.is_autocommit());
  // A new transaction can begin while tx still exists; tx is destroyed only after this, when it
  // must have nothing left to undo.
  EXPECT_TRUE(Transaction::begin(conn_));
}

TEST_F(DbTransaction, WritesOutlastALockHeldPastTheBusyTimeout) {
  struct Case {
    const char* name;
    std::function<Result<std::int64_t>(Connection&)> write;
  };
  const Case cases[] = {
      {"a transaction",
       [](Connection& c) {
         return with_transaction(c, [](Connection& tx) {
           return tx.execute("INSERT INTO t VALUES ('in a transaction')");
         });
       }},
      {"a single statement",
       [](Connection& c) { return c.execute("INSERT INTO t VALUES ('on its own')"); }},
  };
  auto other = Connection::open(dir_ / "kelmo.db");
  ASSERT_TRUE(other);
  // Each try gives up after 20 ms; the lock is held far longer than one try.
  conn_.set_busy_timeout(std::chrono::milliseconds(20));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Rows of earlier cases stay, so each case checks growth by one: the first goes from 0 to 1,
    // the second from 1 to 2.
    const auto rows_before = count_rows(conn_);
    ASSERT_TRUE(other->execute_batch("BEGIN IMMEDIATE"));
    // 300 ms is fifteen times the 20 ms busy timeout, so a write that gave up after one try would
    // fail here.
    std::thread holder([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      (void)other->execute_batch("COMMIT");
    });
    auto written = c.write(conn_);
    // Joined before the assertion below, because leaving the test with a joinable thread would
    // terminate the program.
    holder.join();
    ASSERT_TRUE(written) << written.error().message;
    EXPECT_EQ(count_rows(conn_), rows_before + 1);
  }
}

TEST_F(DbTransaction, WithTransactionWritesAllOrNothing) {
  auto failed = with_transaction(conn_, [](Connection& c) -> Status {
    if (auto a = c.execute("INSERT INTO t VALUES ('a')"); !a) return std::unexpected(a.error());
    // The first insert has succeeded by now; this duplicate fails, and its error must take the
    // first row away too.
    if (auto b = c.execute("INSERT INTO t VALUES ('a')"); !b) return std::unexpected(b.error());
    return {};
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "UNIQUE constraint failed: t.id");
  EXPECT_TRUE(conn_.is_autocommit());
  EXPECT_EQ(count_rows(conn_), 0);

  auto id = with_transaction(conn_, [](Connection& c) -> Result<std::int64_t> {
    if (auto a = c.execute("INSERT INTO t VALUES ('b')"); !a) return std::unexpected(a.error());
    return c.last_insert_rowid();
  });
  ASSERT_TRUE(id) << id.error().message;
  // The rolled back 'a' left the table empty, so SQLite hands out rowid 1 again.
  EXPECT_EQ(*id, 1);
  EXPECT_EQ(count_rows(conn_), 1);

  auto nested = with_transaction(conn_, [](Connection& c) -> Status {
    // The inner begin is refused by SQLite, and its error passes out through the outer call, which
    // must then end its own transaction.
    return with_transaction(c, [](Connection&) -> Status { return {}; });
  });
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error().message, "cannot start a transaction within a transaction");
  EXPECT_TRUE(conn_.is_autocommit());
}

// Read-then-write edits from several connections at once: each must wait its turn instead of
// failing with "database is locked" when its snapshot went stale.
TEST(DbTransactionConcurrency, WritersOnPooledConnectionsWaitForEachOther) {
  TempDir dir;
  auto pool = init_database(dir.path());
  ASSERT_TRUE(pool) << pool.error().message;
  {
    // This scope lets go of the setup connection before the threads start asking for theirs.
    auto conn = (*pool)->get();
    ASSERT_TRUE(conn);
    ASSERT_TRUE((*conn)->execute_batch(
        "CREATE TABLE counter (n INTEGER NOT NULL); INSERT INTO counter VALUES (0);"));
  }
  constexpr int kThreads = 5;
  constexpr int kEdits = 20;
  std::atomic<int> failures{0};
  // One slot for each thread, so the messages need no lock; the shared counter is atomic.
  std::vector<std::string> errors(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEdits; ++i) {
        auto conn = (*pool)->get();
        if (!conn) {
          ++failures;
          errors[t] = conn.error().message;
          return;
        }
        // Reading and writing in one transaction is what makes a lost edit visible: if two threads
        // both read 7 and both wrote 8, the final count would be one short.
        auto done = with_transaction(**conn, [](Connection& c) -> Status {
          auto n = c.query_row("SELECT n FROM counter", {},
                               [](const Row& r) { return r.get<std::int64_t>(0); });
          if (!n) return std::unexpected(n.error());
          auto set = c.execute("UPDATE counter SET n = ?1", {*n + 1});
          if (!set) return std::unexpected(set.error());
          return {};
        });
        if (!done) {
          ++failures;
          errors[t] = done.error().message;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (const auto& e : errors) EXPECT_EQ(e, "");
  EXPECT_EQ(failures.load(), 0);
  auto conn = (*pool)->get();
  ASSERT_TRUE(conn);
  auto n = (*conn)->query_row("SELECT n FROM counter", {},
                              [](const Row& r) { return r.get<std::int64_t>(0); });
  ASSERT_TRUE(n);
  // 5 threads with 20 edits each must give exactly 100.
  EXPECT_EQ(*n, kThreads * kEdits);
}

}  // namespace
}  // namespace kelmo::db
