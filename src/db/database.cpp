#include "db/database.h"

#include <algorithm>
#include <chrono>
#include <system_error>
#include <thread>

#include "db/migrations.h"
#include "db/table_kit.h"

namespace kelmo::db {

namespace {
// Between two tries of a checkpoint kept from finishing.
constexpr std::chrono::milliseconds kCheckpointPause{10};
}  // namespace

Status init_connection(Connection& conn) { return conn.execute_batch(CONNECTION_PRAGMAS); }

Result<std::shared_ptr<DbPool>> init_database(const std::filesystem::path& data_dir,
                                              const PoolSettings& settings) {
  std::error_code ec;
  std::filesystem::create_directories(data_dir, ec);
  if (ec) return fail(ec.message());
  const auto file = data_dir / DATABASE_FILE_NAME;
  auto conn = Connection::open(file);
  if (!conn) return std::unexpected(conn.error());
  if (auto ready = init_connection(*conn); !ready) return std::unexpected(ready.error());
  if (auto migrated = apply_migrations(*conn); !migrated) return std::unexpected(migrated.error());
  // The set-up connection becomes the pool's first, so start-up opens one connection before it
  // serves; the pool opens the others in the background.
  return DbPool::build(file, settings, std::move(*conn));
}

Status checkpoint_database(const DbPool& pool, std::chrono::steady_clock::time_point deadline) {
  using Clock = std::chrono::steady_clock;
  auto conn = pool.get_until(deadline);
  if (!conn) return std::unexpected(std::move(conn.error()));
  Status folded = fail(std::string(DATABASE_LOCKED));
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    // The checkpoint waits for the writers in the busy handler: no longer than what is left.
    // Once the pool's changes are stopped the handler waits no more, and these tries do.
    (*conn)->set_busy_timeout(std::min(left, std::chrono::milliseconds(BUSY_TIMEOUT_MS)));
    // One row: whether the checkpoint was kept from finishing, then the log's frames and those
    // folded. One kept from finishing (a reader on an older snapshot, a writer) is tried again.
    auto busy =
        (*conn)->query_row("PRAGMA wal_checkpoint(TRUNCATE)", {}, first_column<std::int64_t>);
    if (!busy) {
      folded = std::unexpected(std::move(busy.error()));
      break;
    }
    if (*busy == 0) {
      folded = {};
      break;
    }
    std::this_thread::sleep_for(kCheckpointPause);
  }
  (*conn)->set_busy_timeout(std::chrono::milliseconds(BUSY_TIMEOUT_MS));
  return folded;
}

}  // namespace kelmo::db
