// DbPool::stop_changes: once it returns, no connection of the pool commits, a call that committed
// before has its credit set, and the checkpoint at exit still folds the log.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "db/database.h"
#include "db/pool.h"
#include "db/table_kit.h"
#include "db/transaction.h"
#include "support/app_with_db.h"
#include "support/commit_credit.h"
#include "support/temp_dir.h"

namespace kelmo::db {
namespace {

using namespace std::chrono_literals;
using testing::AppWithDb;
using testing::TempDir;

const std::string kStopped(CHANGES_STOPPED);

// "ok", or the failure's text.
std::string outcome(const Status& status) { return status ? "ok" : status.error().message; }

// The pool's file as another program sees it, on a connection of its own.
std::int64_t count_in_file(const std::filesystem::path& file, std::string_view sql) {
  auto conn = Connection::open(file);
  if (!conn) throw std::runtime_error(conn.error().message);
  auto n = conn->query_row(sql, {}, first_column<std::int64_t>);
  if (!n) throw std::runtime_error(n.error().message);
  return *n;
}

std::shared_ptr<DbPool> open_pool(const TempDir& dir) {
  auto pool = init_database(dir.path());
  if (!pool) throw std::runtime_error(pool.error().message);
  if (auto made = (*pool)->with_connection(
          [](Connection& c) { return c.execute_batch("CREATE TABLE t (v TEXT NOT NULL)"); });
      !made) {
    throw std::runtime_error(made.error().message);
  }
  return *pool;
}

Status insert(DbPool& pool, std::string_view value) {
  return pool.with_connection([&](Connection& c) -> Status {
    auto done = c.execute("INSERT INTO t VALUES (?)", {value});
    if (!done) return std::unexpected(done.error());
    return {};
  });
}

// Every way a write reaches the file: each fails whole while changes are stopped, and works
// again once they resume.
TEST(StopChanges, EveryWriteShapeFailsWhileStoppedAndWorksAfterResume) {
  AppWithDb h;
  h.exec("CREATE TABLE t (v TEXT NOT NULL)");
  const auto file = h.data_dir() / DATABASE_FILE_NAME;
  struct Shape {
    const char* name;
    // Writes, calling `stop` where the stop is to fall; answers "ok" or the failure's text.
    std::function<std::string(AppWithDb&, const std::function<void()>& stop)> write;
    // How many of its writes the file holds.
    const char* count;
  };
  const Shape shapes[] = {
      {"a transaction",
       [](AppWithDb& app, const std::function<void()>& stop) {
         stop();
         return outcome(app.pool().with_connection([](Connection& c) {
           return with_transaction(c, [](Connection& tx) -> Status {
             if (auto a = tx.execute("INSERT INTO t VALUES ('tx')"); !a) {
               return std::unexpected(a.error());
             }
             return {};
           });
         }));
       },
       "SELECT count(*) FROM t WHERE v = 'tx'"},
      {"a statement on its own",
       [](AppWithDb& app, const std::function<void()>& stop) {
         stop();
         return outcome(insert(app.pool(), "single"));
       },
       "SELECT count(*) FROM t WHERE v = 'single'"},
      {"a transaction begun before the stop",
       [](AppWithDb& app, const std::function<void()>& stop) {
         return outcome(app.pool().with_connection([&](Connection& c) -> Status {
           auto tx = Transaction::begin(c, TransactionKind::Deferred);
           if (!tx) return std::unexpected(tx.error());
           if (auto a = c.execute("INSERT INTO t VALUES ('begun')"); !a) {
             return std::unexpected(a.error());
           }
           stop();
           auto committed = tx->commit();
           // A refused commit ends the transaction: nothing of it is left to leak.
           if (!c.is_autocommit()) return fail("the transaction is still open");
           return committed;
         }));
       },
       "SELECT count(*) FROM t WHERE v = 'begun'"},
      {"a local edit",
       [](AppWithDb& app, const std::function<void()>& stop) {
         stop();
         const std::string answer = app.call("create_page_locally", {{"page_id", "n"},
                                                                     {"workspace_id", "w"},
                                                                     {"title", "New"},
                                                                     {"icon", ""},
                                                                     {"created_by", "u"}});
         if (answer.starts_with("ok: ")) return std::string("ok");
         return answer.starts_with("err: ") ? answer.substr(5) : answer;
       },
       "SELECT (SELECT count(*) FROM pages WHERE id = 'n') + (SELECT count(*) FROM sync_queue)"},
  };
  for (const auto& shape : shapes) {
    SCOPED_TRACE(shape.name);
    EXPECT_EQ(shape.write(h, [&] { h.pool().stop_changes(); }), kStopped);
    EXPECT_EQ(count_in_file(file, shape.count), 0);
    h.pool().resume_changes();
    EXPECT_EQ(shape.write(h, [] {}), "ok");
    EXPECT_GE(count_in_file(file, shape.count), 1);
  }
  // Reads go on while changes are stopped.
  h.pool().stop_changes();
  EXPECT_EQ(h.value("SELECT count(*) FROM t"), "3");
  h.pool().resume_changes();
}

// Another program holds the write lock; a writer of ours waits for it, and would for an hour.
// The stop ends the wait at once with the stop's text (the lock is released only once the
// writer has answered), and nothing of the write reaches the file.
TEST(StopChanges, EndsAWriterWaitingForAnotherProgramsLock) {
  TempDir dir;
  auto pool = open_pool(dir);
  const auto file = dir / std::string(DATABASE_FILE_NAME);
  struct Shape {
    const char* name;
    std::function<Status(Connection&)> write;
  };
  const Shape shapes[] = {
      {"a transaction's begin",
       [](Connection& c) {
         return with_transaction(c, [](Connection& tx) -> Status {
           if (auto a = tx.execute("INSERT INTO t VALUES ('waited')"); !a) {
             return std::unexpected(a.error());
           }
           return {};
         });
       }},
      {"a statement on its own",
       [](Connection& c) -> Status {
         if (auto a = c.execute("INSERT INTO t VALUES ('waited')"); !a) {
           return std::unexpected(a.error());
         }
         return {};
       }},
  };
  const auto write_waiting_an_hour = [&](const Shape& shape) {
    return outcome(pool->with_connection([&](Connection& c) {
      c.set_busy_timeout(std::chrono::hours(1));
      auto written = shape.write(c);
      c.set_busy_timeout(std::chrono::milliseconds(BUSY_TIMEOUT_MS));
      return written;
    }));
  };
  auto other = Connection::open(file);
  ASSERT_TRUE(other);
  for (const auto& shape : shapes) {
    SCOPED_TRACE(shape.name);
    ASSERT_TRUE(other->execute_batch("BEGIN IMMEDIATE"));
    auto writer = std::async(std::launch::async, [&] { return write_waiting_an_hour(shape); });
    // Most likely waiting by now; a stop that comes first refuses the write all the same.
    std::this_thread::sleep_for(50ms);
    pool->stop_changes();
    EXPECT_EQ(writer.get(), kStopped);
    ASSERT_TRUE(other->execute_batch("COMMIT"));
    EXPECT_EQ(count_in_file(file, "SELECT count(*) FROM t WHERE v = 'waited'"), 0);

    // Once resumed, a writer waits for the lock again and gets it when it is released.
    pool->resume_changes();
    ASSERT_TRUE(other->execute_batch("BEGIN IMMEDIATE"));
    writer = std::async(std::launch::async, [&] { return write_waiting_an_hour(shape); });
    std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(other->execute_batch("COMMIT"));
    EXPECT_EQ(writer.get(), "ok");
    EXPECT_EQ(count_in_file(file, "SELECT count(*) FROM t WHERE v = 'waited'"), 1);
    ASSERT_TRUE(pool->with_connection(
        [](Connection& c) { return c.execute_batch("DELETE FROM t WHERE v = 'waited'"); }));
  }
}

// A statement still running when changes stop is interrupted and its transaction undone.
TEST(StopChanges, InterruptsARunningStatement) {
  TempDir dir;
  auto pool = open_pool(dir);
  struct Signal {
    std::promise<void> running;
    std::atomic<bool> told{false};
  } signal;
  auto write = std::async(std::launch::async, [&] {
    return outcome(pool->with_connection([&](Connection& c) {
      // Called for every row of the endless query below: tells the test the query is running.
      sqlite3_create_function(
          c.handle(), "running", 0, SQLITE_UTF8, &signal,
          [](sqlite3_context* ctx, int, sqlite3_value**) {
            auto* s = static_cast<Signal*>(sqlite3_user_data(ctx));
            if (!s->told.exchange(true)) s->running.set_value();
            sqlite3_result_int(ctx, 1);
          },
          nullptr, nullptr);
      return with_transaction(c, [](Connection& tx) -> Status {
        if (auto a = tx.execute("INSERT INTO t VALUES ('before the long read')"); !a) {
          return std::unexpected(a.error());
        }
        auto endless = tx.query_row(
            "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n) "
            "SELECT count(*) FROM n WHERE running()",
            {}, first_column<std::int64_t>);
        if (!endless) return std::unexpected(endless.error());
        return {};
      });
    }));
  });
  signal.running.get_future().wait();
  pool->stop_changes();
  EXPECT_EQ(write.get(), kStopped);
  EXPECT_EQ(count_in_file(dir / std::string(DATABASE_FILE_NAME), "SELECT count(*) FROM t"), 0);
}

// A thread's call is credited for a commit accepted before the stop, never for one tried after
// it, nor for a read.
TEST(StopChanges, CreditsTheCallsThatCommittedBeforeTheStop) {
  TempDir dir;
  auto pool = open_pool(dir);
  const auto run_as_call = [](CommitCredit& credit, const std::function<std::string()>& work) {
    std::string result;
    std::thread([&] {
      set_thread_commit_credit(&credit);
      result = work();
      set_thread_commit_credit(nullptr);
    }).join();
    return result;
  };
  CommitCredit before, read_only, after;
  EXPECT_EQ(run_as_call(before, [&] { return outcome(insert(*pool, "before")); }), "ok");
  EXPECT_EQ(run_as_call(read_only,
                        [&] {
                          return outcome(pool->with_connection([](Connection& c) -> Status {
                            auto n = c.query_row("SELECT count(*) FROM t", {},
                                                 first_column<std::int64_t>);
                            if (!n) return std::unexpected(n.error());
                            return {};
                          }));
                        }),
            "ok");
  pool->stop_changes();
  EXPECT_EQ(run_as_call(after, [&] { return outcome(insert(*pool, "after")); }), kStopped);
  EXPECT_TRUE(before.committed);
  EXPECT_FALSE(read_only.committed);
  EXPECT_FALSE(after.committed);
  // A commit on a thread with no call running credits nobody and is refused the same.
  EXPECT_EQ(outcome(insert(*pool, "no call")), kStopped);
  const auto file = dir / std::string(DATABASE_FILE_NAME);
  EXPECT_EQ(count_in_file(file, "SELECT count(*) FROM t WHERE v = 'before'"), 1);
  EXPECT_EQ(count_in_file(file, "SELECT count(*) FROM t WHERE v <> 'before'"), 0);
}

// Writers commit as fast as they can while changes stop. Every row in the file belongs to a
// call whose credit was already set when stop_changes returned, and no credit is set after.
TEST(StopChanges, EveryCommitIsCreditedBeforeTheStopReturns) {
  TempDir dir;
  auto pool = open_pool(dir);
  constexpr int kWriters = 4;
  constexpr int kCallsEach = 200'000;
  std::vector<std::unique_ptr<CommitCredit[]>> credits;
  for (int w = 0; w < kWriters; ++w)
    credits.push_back(std::make_unique<CommitCredit[]>(kCallsEach));
  std::atomic<int> committed{0};
  std::atomic<int> writers_done{0};
  std::vector<std::string> last_failure(kWriters);
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int call = 0; call < kCallsEach; ++call) {
        set_thread_commit_credit(&credits[w][call]);
        auto done = pool->with_connection([&](Connection& c) {
          return with_transaction(c, [&](Connection& tx) -> Status {
            auto a = tx.execute("INSERT INTO t VALUES (?)", {fmt::format("{} {}", w, call)});
            if (!a) return std::unexpected(a.error());
            return {};
          });
        });
        set_thread_commit_credit(nullptr);
        if (!done) {
          last_failure[w] = done.error().message;
          break;
        }
        ++committed;
      }
      ++writers_done;
    });
  }
  while (committed < 50 * kWriters && writers_done < kWriters) std::this_thread::yield();
  pool->stop_changes();
  std::vector<std::vector<bool>> credited_at_stop(kWriters, std::vector<bool>(kCallsEach));
  for (int w = 0; w < kWriters; ++w) {
    for (int call = 0; call < kCallsEach; ++call) {
      credited_at_stop[w][call] = credits[w][call].committed;
    }
  }
  for (auto& writer : writers) writer.join();

  auto conn = Connection::open(dir / std::string(DATABASE_FILE_NAME));
  ASSERT_TRUE(conn);
  auto rows = conn->query_all("SELECT v FROM t", {}, first_column<std::string>);
  ASSERT_TRUE(rows) << rows.error().message;
  EXPECT_GE(rows->size(), 50u * kWriters);
  for (const auto& row : *rows) {
    int w = 0;
    int call = 0;
    ASSERT_EQ(std::sscanf(row.c_str(), "%d %d", &w, &call), 2) << row;
    EXPECT_TRUE(credited_at_stop[w][call]) << "committed, but not credited at the stop: " << row;
  }
  for (int w = 0; w < kWriters; ++w) {
    EXPECT_EQ(last_failure[w], kStopped) << "writer " << w;
    for (int call = 0; call < kCallsEach; ++call) {
      if (!credited_at_stop[w][call]) {
        ASSERT_FALSE(credits[w][call].committed) << "credited after the stop: " << w << " " << call;
      }
    }
  }
}

// The checkpoint at exit runs after the stop, on connections it interrupted, and still leaves
// every committed change in kelmo.db alone.
TEST(StopChanges, TheCheckpointAfterTheStopFoldsTheLogIntoTheFile) {
  TempDir dir;
  auto pool = open_pool(dir);
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(insert(*pool, fmt::format("row {}", i)));
  const auto file = dir / std::string(DATABASE_FILE_NAME);
  auto wal = file;
  wal += "-wal";
  ASSERT_GT(std::filesystem::file_size(wal), 0u);

  pool->stop_changes();
  ASSERT_EQ(outcome(insert(*pool, "refused")), kStopped);
  pool->stop_opening();
  const auto folded = checkpoint_database(*pool, std::chrono::steady_clock::now() + 10s);
  ASSERT_TRUE(folded) << folded.error().message;
  EXPECT_EQ(std::filesystem::file_size(wal), 0u);

  // kelmo.db alone, as a copy of it would be, holds every committed row.
  TempDir copy_dir;
  const auto copy = copy_dir / "kelmo.db";
  std::filesystem::copy_file(file, copy);
  EXPECT_EQ(count_in_file(copy, "SELECT count(*) FROM t"), 100);
}

}  // namespace
}  // namespace kelmo::db
