// DbPool: the program's pool of SQLite connections to kelmo.db, registered as a managed state
// and shared by the commands, the sync worker and the kelmo-local handler.
//
// Thread-safety: every member of DbPool may be called from any thread; it locks internally. A
// PooledConnection belongs to the thread that checked it out until it is destroyed.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>

#include "db/connection.h"

namespace kelmo::db {

inline constexpr std::string_view POOL_TIMEOUT_TEXT = "timed out waiting for connection";

// The pool's settings; the defaults are the program's. Tests shorten the durations.
struct PoolSettings {
  std::size_t max_size = 5;                              // open or being opened
  std::chrono::milliseconds connection_timeout{30'000};  // at check-out and when building
  std::chrono::milliseconds max_lifetime{30 * 60'000};   // since the connection was opened
  std::chrono::milliseconds idle_timeout{10 * 60'000};   // since it was last given back
  std::chrono::milliseconds sweep_period{30'000};        // how often old connections are closed
  std::chrono::milliseconds retry_delay{400};            // after a failed open; doubles
  std::chrono::milliseconds max_retry_delay{15'000};
};

namespace detail {
struct PoolShared;
struct PoolSlot;
}  // namespace detail

// A checked-out connection; gives it back to the pool when destroyed. Statements and
// transactions made from it must be destroyed first (declare them after the handle).
//
// A connection given back inside an open transaction has its running statements reset and the
// transaction rolled back before anyone else gets it; when that fails it is closed and
// replaced, never handed on.
class PooledConnection {
 public:
  PooledConnection(PooledConnection&& other) noexcept;
  PooledConnection& operator=(PooledConnection&&) = delete;
  PooledConnection(const PooledConnection&) = delete;
  PooledConnection& operator=(const PooledConnection&) = delete;
  ~PooledConnection();

  Connection& operator*() const;
  Connection* operator->() const;

 private:
  friend class DbPool;
  PooledConnection(std::shared_ptr<detail::PoolShared> pool,
                   std::unique_ptr<detail::PoolSlot> slot);

  std::shared_ptr<detail::PoolShared> pool_;
  std::unique_ptr<detail::PoolSlot> slot_;
};

// Keeps `max_size` connections to one file open, each opened with Connection::open and set up
// by init_connection on the pool's background thread, one at a time. Check-out hands out the
// connection given back most recently. Old connections (idle or opened too long ago) are closed by
// a periodic sweep and replaced; a connection in use is never closed by it.
//
// Memory is given back between uses: a connection whose check-out made many pages resident
// (a large write, a scan of the cache) drops its page cache and the resident pages of its file
// map when it comes back, and each sweep does the same for the idle connections used since,
// then trims the heap, so an idle program holds about what a fresh one does.
//
// A failed open is logged at error level with SQLite's text, remembered as the pool's last
// error and retried after a delay that doubles up to max_retry_delay; a successful open
// forgets the error.
class DbPool {
 public:
  // Starts the background thread and waits until one connection is open; the others open in
  // the background, so a caller can be served as soon as the first is ready. `first`, when
  // given, is an open connection to `file` already set up by init_connection: the pool takes
  // it as its first and build neither waits nor starts its thread; the thread starts and the
  // others are opened from the second check-out on (or at the first that finds none idle), so
  // that they do not compete with start-up and its first call. After connection_timeout with
  // no connection open it fails with the time-out text (see get()).
  static Result<std::shared_ptr<DbPool>> build(std::filesystem::path file,
                                               PoolSettings settings = {},
                                               std::optional<Connection> first = std::nullopt);

  // Stops the background thread and closes the idle connections; connections still checked
  // out are closed when given back. The program's pool lives until the process ends.
  ~DbPool();
  DbPool(const DbPool&) = delete;
  DbPool& operator=(const DbPool&) = delete;

  // The program is ending: no connection is opened from now on, those asked for are no longer
  // wanted, and the ones open serve on. Called before the last uses of the pool at exit, so
  // that they neither start the background thread nor open connections while the program ends.
  void stop_opening() const;

  // The program gives up on the calls still running (its end or restart waited long enough):
  // from the return of stop_changes on, no connection of the pool commits anything, and a call
  // that committed before has its credit set (support/commit_credit.h), so a call whose credit
  // is still false changed nothing and never will. A COMMIT, a write outside a transaction and
  // the begin of a write transaction then fail with CHANGES_STOPPED (db/connection.h) and roll
  // back whole; so does a statement that was running (it is interrupted) or waiting for another
  // program's lock (the wait ends at once, and is not tried again). Reads and rollbacks still
  // work, and so does the checkpoint at exit (checkpoint_database), which is no commit.
  // A commit that passed the check just before the stop may still be writing when it returns;
  // its call is credited all the same.
  //
  // May be called from any thread, also one that holds a pooled connection (it checks none out
  // and waits for no statement); it blocks only while a commit is being admitted. Not from a
  // signal handler.
  void stop_changes() const;
  // Commits are accepted again (a restart that failed to replace the process goes on serving).
  void resume_changes() const;

  // A connection for the caller's sole use. Waits at most connection_timeout, then fails with
  // "timed out waiting for connection", followed by ": " and the last open error when an open
  // failed since the last success; reporting that error forgets it.
  Result<PooledConnection> get() const;
  // The same, waiting until `deadline` rather than connection_timeout.
  Result<PooledConnection> get_until(std::chrono::steady_clock::time_point deadline) const;

  // Runs `fn(Connection&)` on a connection checked out for it and gives the connection back
  // when `fn` returns; `fn` answers Result<T> or Status, and no connection answers get()'s
  // error. Never check out a second connection while holding one: five connections are shared
  // by every command, the scheme handler and the sync worker, so a thread that holds one and
  // waits for another can starve the others (and itself) until the 30-second time-out.
  template <class Fn>
  auto with_connection(Fn&& fn) const -> std::invoke_result_t<Fn&, Connection&> {
    auto conn = get();
    if (!conn) return std::unexpected(std::move(conn.error()));
    return fn(**conn);
  }

 private:
  explicit DbPool(std::shared_ptr<detail::PoolShared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<detail::PoolShared> shared_;
};

}  // namespace kelmo::db
