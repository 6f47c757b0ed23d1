#include "db/database.h"

#include <system_error>

#include "db/busy_retry.h"
#include "db/migrations.h"
#include "db/table_kit.h"

namespace kelmo::db {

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

Status checkpoint_database(const DbPool& pool, BusyRetryOptions retry_options) {
  return pool.with_connection([&](Connection& conn) -> Status {
    // A checkpoint kept from finishing (a reader on an older snapshot, a writer) answers a row
    // saying so rather than failing, so it is tried again here as a locked statement would be.
    BusyRetry retry(retry_options);
    for (;;) {
      // One row: whether the checkpoint was kept from finishing, then the log's frames and
      // those folded.
      auto busy = conn.query_row("PRAGMA wal_checkpoint(TRUNCATE)", {}, first_column<std::int64_t>);
      if (!busy) return std::unexpected(busy.error());
      if (*busy == 0) return {};
      if (!retry.pause_before_retry()) return fail(std::string(DATABASE_LOCKED));
    }
  });
}

}  // namespace kelmo::db
