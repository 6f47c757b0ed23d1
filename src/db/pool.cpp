#include "db/pool.h"

#include <sqlite3.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "db/change_gate.h"
#include "db/database.h"
#include "log/log.h"
#include "support/platform.h"
#include "support/thread.h"

namespace kelmo::db {

namespace {
constexpr std::string_view kLogTarget = "kelmo_desktop_lib::db";
using Clock = std::chrono::steady_clock;
// A check-out during which its thread made this many pages resident (about 4 MiB, more with
// the kernel mapping a file's neighbouring pages on each touch) read or wrote a large part of
// the file: the connection gives its cached and mapped pages back on return, so that what one
// large call touched is not kept until the connection's next use.
constexpr std::uint64_t kTouchesWorthGivingBack = 1024;
}  // namespace

namespace detail {

struct PoolSlot {
  Connection conn;
  Clock::time_point opened;
  Clock::time_point returned;
  std::uint64_t touches_at_check_out = 0;
  bool used_since_given_back = false;
};

struct PoolShared {
  PoolShared(std::filesystem::path f, PoolSettings s) : file(std::move(f)), settings(s) {}

  const std::filesystem::path file;
  const PoolSettings settings;
  // Every connection of the pool joins it as it enters the pool.
  const std::shared_ptr<ChangeGate> gate = std::make_shared<ChangeGate>();

  std::mutex mutex;
  std::condition_variable connection_ready;     // check-outs and the build wait here
  std::condition_variable work;                 // the background thread waits here
  std::vector<std::unique_ptr<PoolSlot>> idle;  // back = given back most recently
  std::size_t in_use = 0;
  std::size_t open_requests = 0;  // scheduled, not yet taken by the background thread
  std::size_t opening = 0;        // being opened now
  std::optional<std::string> last_error;
  bool stopping = false;
  bool opening_stopped = false;  // the program is ending: no more opens
  bool checked_out_before = false;
  std::optional<JoinedThread> thread;  // started with the first opens asked for

  std::size_t open_count() const { return idle.size() + in_use; }
  std::size_t total() const { return open_count() + open_requests + opening; }

  // Asks for opens until max_size connections exist or are on their way. Lock held.
  void request_opens() {
    if (opening_stopped || total() >= settings.max_size) return;
    open_requests += settings.max_size - total();
    work.notify_all();
  }

  std::string take_timeout_error() {
    std::string text(POOL_TIMEOUT_TEXT);
    if (last_error) {
      text += ": ";
      text += *last_error;
      last_error.reset();
    }
    return text;
  }
};

}  // namespace detail

namespace {

using detail::PoolShared;
using detail::PoolSlot;

Result<Connection> open_pooled_connection(const std::filesystem::path& file,
                                          const std::shared_ptr<ChangeGate>& gate) {
  auto conn = Connection::open(file);
  if (!conn) return conn;
  if (auto ready = init_connection(*conn); !ready) return std::unexpected(ready.error());
  conn->join(gate);
  return conn;
}

// Closes the idle connections that are too old, asks for their replacements and gives back
// the memory of connections left unused since their last use. Lock held on entry and exit.
void sweep(PoolShared& pool, std::unique_lock<std::mutex>& lock, Clock::time_point now) {
  std::vector<std::unique_ptr<PoolSlot>> expired;
  auto keep = std::stable_partition(pool.idle.begin(), pool.idle.end(), [&](const auto& slot) {
    return now - slot->returned < pool.settings.idle_timeout &&
           now - slot->opened < pool.settings.max_lifetime;
  });
  std::move(keep, pool.idle.end(), std::back_inserter(expired));
  pool.idle.erase(keep, pool.idle.end());
  pool.request_opens();
  // A connection that waited a whole sweep period unused holds pages nobody is reading: give
  // them back, and the heap that the work before it freed. Quick (no I/O), so under the lock.
  bool gave_back = false;
  for (auto& slot : pool.idle) {
    if (!slot->used_since_given_back) continue;
    slot->conn.give_back_memory();
    slot->used_since_given_back = false;
    gave_back = true;
  }
  lock.unlock();
  expired.clear();  // closes them
  if (gave_back || !expired.empty()) platform::give_back_free_heap();
  lock.lock();
}

// The pool's one background thread: it opens the connections asked for, one at a time, and
// sweeps every sweep period. A failed open is retried after its delay; sweeps go on meanwhile.
void pool_loop(PoolShared& pool) {
  std::unique_lock lock(pool.mutex);
  auto next_sweep = Clock::now() + pool.settings.sweep_period;
  // After a failed open, the time of the next try; none pending while it is the far future.
  constexpr auto kNoRetry = Clock::time_point::max();
  auto retry_at = kNoRetry;
  auto delay = pool.settings.retry_delay;
  for (;;) {
    pool.work.wait_until(lock, std::min(next_sweep, retry_at), [&] {
      return pool.stopping || (pool.open_requests > 0 && retry_at == kNoRetry);
    });
    if (pool.stopping) return;
    const auto now = Clock::now();
    if (now >= next_sweep) {
      next_sweep = now + pool.settings.sweep_period;
      sweep(pool, lock, now);
      if (pool.stopping) return;
    }
    if (now >= retry_at) retry_at = kNoRetry;
    if (pool.open_requests == 0 || retry_at != kNoRetry) continue;
    --pool.open_requests;
    ++pool.opening;
    lock.unlock();
    auto conn = open_pooled_connection(pool.file, pool.gate);
    lock.lock();
    --pool.opening;
    if (!conn) {
      // The same open is asked for again once the delay has passed, unless the program is
      // ending.
      if (!pool.opening_stopped) ++pool.open_requests;
      pool.last_error = conn.error().message;
      retry_at = Clock::now() + delay;
      delay = std::min(delay * 2, pool.settings.max_retry_delay);
      lock.unlock();
      LOG_ERROR("{}", conn.error().message);
      lock.lock();
      continue;
    }
    delay = pool.settings.retry_delay;
    pool.last_error.reset();
    if (pool.stopping) return;  // the connection closes as it goes out of scope
    const auto opened = Clock::now();
    pool.idle.push_back(std::make_unique<PoolSlot>(PoolSlot{std::move(*conn), opened, opened}));
    pool.connection_ready.notify_all();
  }
}

// Makes a given-back connection safe for its next user. A statement still running holds read
// locks and a transaction left open would leak its writes into the next user's work, so both
// are undone here. Answers false when the connection cannot be trusted any more.
bool reset_for_reuse(Connection& conn) {
  sqlite3* db = conn.handle();
  for (sqlite3_stmt* stmt = sqlite3_next_stmt(db, nullptr); stmt != nullptr;
       stmt = sqlite3_next_stmt(db, stmt)) {
    if (sqlite3_stmt_busy(stmt)) sqlite3_reset(stmt);
  }
  if (conn.is_autocommit()) return true;
  LOG_WARN("db: a connection came back inside an open transaction; rolling it back");
  if (auto rolled_back = conn.execute_batch("ROLLBACK"); !rolled_back || !conn.is_autocommit()) {
    LOG_ERROR("db: rollback of a returned connection failed, closing it: {}", conn.error_message());
    return false;
  }
  return true;
}

// Asks for opens until max_size connections exist or are on their way, and starts the
// background thread the first time there is such work: a program whose set-up connection is all
// it ever uses starts none. Lock held.
void schedule_opens(PoolShared& pool) {
  pool.request_opens();
  if (pool.thread || pool.open_requests == 0 || pool.stopping) return;
  auto thread = start_joined_thread({"db-pool", 0}, [raw = &pool] { pool_loop(*raw); });
  if (thread) {
    pool.thread.emplace(std::move(*thread));
    return;
  }
  // The next request tries again; a check-out that waits meanwhile reports this.
  pool.last_error = fmt::format("failed to start the connection pool's thread: {}", thread.error());
  LOG_ERROR("db: {}", *pool.last_error);
}

void shut_down(PoolShared& pool) {
  std::vector<std::unique_ptr<PoolSlot>> idle;
  {
    std::lock_guard lock(pool.mutex);
    pool.stopping = true;
    idle.swap(pool.idle);
    pool.work.notify_all();
    pool.connection_ready.notify_all();
  }
  if (pool.thread) pool.thread->join();
  pool.thread.reset();
}

}  // namespace

// ---- PooledConnection ------------------------------------------------------------------------

PooledConnection::PooledConnection(std::shared_ptr<detail::PoolShared> pool,
                                   std::unique_ptr<detail::PoolSlot> slot)
    : pool_(std::move(pool)), slot_(std::move(slot)) {}

PooledConnection::PooledConnection(PooledConnection&& other) noexcept = default;

Connection& PooledConnection::operator*() const { return slot_->conn; }
Connection* PooledConnection::operator->() const { return &slot_->conn; }

PooledConnection::~PooledConnection() {
  if (!slot_ || !pool_) return;
  const bool reusable = reset_for_reuse(slot_->conn);
  // Measured on the thread that checked it out; a handle moved to another thread compares two
  // threads' counts, and only ever gives back more often than needed.
  if (reusable &&
      platform::thread_page_touches() - slot_->touches_at_check_out >= kTouchesWorthGivingBack) {
    slot_->conn.give_back_memory();
    slot_->used_since_given_back = false;
  } else {
    slot_->used_since_given_back = true;
  }
  std::unique_lock lock(pool_->mutex);
  --pool_->in_use;
  if (pool_->stopping) return;  // the slot closes as it goes out of scope
  if (reusable) {
    slot_->returned = Clock::now();
    pool_->idle.push_back(std::move(slot_));
    pool_->connection_ready.notify_all();
  }
  if (!reusable) {
    schedule_opens(*pool_);  // its replacement
    lock.unlock();
    slot_.reset();
  }
}

// ---- DbPool ----------------------------------------------------------------------------------

Result<std::shared_ptr<DbPool>> DbPool::build(std::filesystem::path file, PoolSettings settings,
                                              std::optional<Connection> first) {
  auto shared = std::make_shared<PoolShared>(std::move(file), settings);
  if (first && settings.max_size > 0) {
    first->join(shared->gate);
    const auto now = Clock::now();
    shared->idle.push_back(std::make_unique<PoolSlot>(PoolSlot{std::move(*first), now, now}));
  }
  // From here on the pool object owns its thread: every way out below joins it.
  std::shared_ptr<DbPool> pool(new DbPool(shared));
  if (!shared->idle.empty()) return pool;
  // With no connection given, build waits for the first one it opens.
  std::unique_lock lock(shared->mutex);
  schedule_opens(*shared);
  if (!shared->thread) return fail(*shared->last_error);
  const auto deadline = Clock::now() + settings.connection_timeout;
  if (!shared->connection_ready.wait_until(lock, deadline, [&] {
        return shared->open_count() >= std::min<std::size_t>(1, settings.max_size);
      })) {
    return fail(shared->take_timeout_error());
  }
  return pool;
}

DbPool::~DbPool() { shut_down(*shared_); }

void DbPool::stop_opening() const {
  std::lock_guard lock(shared_->mutex);
  shared_->opening_stopped = true;
  shared_->open_requests = 0;
}

void DbPool::stop_changes() const { shared_->gate->stop(); }

void DbPool::resume_changes() const { shared_->gate->resume(); }

Result<PooledConnection> DbPool::get() const {
  return get_until(Clock::now() + shared_->settings.connection_timeout);
}

Result<PooledConnection> DbPool::get_until(Clock::time_point deadline) const {
  std::unique_lock lock(shared_->mutex);
  for (;;) {
    if (!shared_->idle.empty()) {
      auto slot = std::move(shared_->idle.back());
      shared_->idle.pop_back();
      ++shared_->in_use;
      slot->touches_at_check_out = platform::thread_page_touches();
      // The others are opened from the second check-out on: start-up and its first call have
      // the machine to themselves, and a program that answers one call and ends opens none.
      if (shared_->checked_out_before) schedule_opens(*shared_);
      shared_->checked_out_before = true;
      return PooledConnection(shared_, std::move(slot));
    }
    schedule_opens(*shared_);
    if (shared_->connection_ready.wait_until(lock, deadline) == std::cv_status::timeout &&
        shared_->idle.empty()) {
      return fail(shared_->take_timeout_error());
    }
  }
}

}  // namespace kelmo::db
