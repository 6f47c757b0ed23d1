// Opening kelmo.db at start-up: the settings every connection gets, and the set-up that
// migrates the file and builds the pool.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string_view>

#include "db/connection.h"
#include "db/pool.h"

namespace kelmo::db {

inline constexpr std::string_view DATABASE_FILE_NAME = "kelmo.db";

// Run on every connection before its first use: write-ahead logging, enforced foreign keys,
// NORMAL sync, an 8000 KiB page cache, up to 256 MiB memory-mapped, temporaries in memory.
inline constexpr std::string_view CONNECTION_PRAGMAS =
    "PRAGMA journal_mode=WAL;\n"
    "         PRAGMA foreign_keys=ON;\n"
    "         PRAGMA synchronous=NORMAL;\n"
    "         PRAGMA cache_size=-8000;\n"
    "         PRAGMA mmap_size=268435456;\n"
    "         PRAGMA temp_store=MEMORY;";

// Runs CONNECTION_PRAGMAS as one batch; answers the first failing statement's error.
Status init_connection(Connection& conn);

// Creates `data_dir` when missing, opens kelmo.db in it, runs the connection settings and the
// pending migrations on that one connection and builds the pool with it as the pool's first
// connection; the others open in the background. Errors: the folder's I/O error, SQLite's error of
// any step, or the pool's time-out text. Called once at start-up, on the main thread.
Result<std::shared_ptr<DbPool>> init_database(const std::filesystem::path& data_dir,
                                              const PoolSettings& settings = {});

// Folds the write-ahead log into kelmo.db and empties it ("PRAGMA wal_checkpoint(TRUNCATE)" on
// one pooled connection), so that the file alone holds every committed change, as a copy or a
// backup of it expects: run when the program ends in order, once its own calls are done. It is
// done by `deadline` whatever holds it up: the check-out, a writer or reader that keeps the
// checkpoint from finishing (tried again until then), another program's lock. Errors: the
// pool's, SQLite's, or "database is locked" when the log could not be folded whole in time;
// kelmo.db with its -wal file then still holds every committed change.
Status checkpoint_database(const DbPool& pool, std::chrono::steady_clock::time_point deadline);

}  // namespace kelmo::db
