#include <memory>

#include "app/run.h"
#include "db/database.h"
#include "db/pool.h"
#include "files/storage.h"
#include "log/log.h"
#include "pages/page_cache.h"
#include "support/thread.h"
#include "sync/service.h"
#include "sync/worker.h"
#include "updater/check.h"
#include "updater/status.h"

namespace kelmo {

namespace {

constexpr std::string_view kLogTarget = "kelmo_desktop_lib::db";

// The worker runs one shallow loop (a request and a few queries per cycle): 2 MiB is plenty. It
// is set here because the system's default for new threads follows the stack limit of the
// shell that started the program, usually 8 MiB.
constexpr std::size_t kSyncWorkerStackBytes = 2 * 1024 * 1024;

// Starts the sync worker on a detached thread of its own, which nobody joins. It has no name of
// its own, so system tools show it under the process's name.
Status start_sync_worker(const shell::AppHandle& app) {
  // Test builds may have registered other settings (run_with); the program never does.
  auto options = app.try_state<sync::WorkerOptions>();
  return start_detached_thread({"", kSyncWorkerStackBytes}, [app, options] {
    sync::run_sync_worker(app, options ? *options : sync::WorkerOptions{});
  });
}

// A failure that ends start-up with exactly this text.
shell::SetupStatus stop_with(std::string text) {
  return std::unexpected(shell::SetupError{std::move(text), /*whole_stop_text=*/true});
}

std::optional<std::string> read_env(const shell::AppHandle& app, const char* name) {
  const auto& env = app.paths().environment();
  return env.getenv ? env.getenv(name) : std::nullopt;
}

}  // namespace

shell::SetupStatus setup_app(shell::AppHandle app) {
  auto data_dir = app.paths().app_data_dir();
  if (!data_dir) return std::unexpected(shell::SetupError{std::move(data_dir.error().message)});

  // The data folder holds the user's cache: only the user may enter it. The file cache folders
  // go inside it.
  Status dirs = shell::create_private_dirs(*data_dir);
  if (dirs) dirs = files::ensure_file_cache_dirs(*data_dir);
  if (!dirs)
    return stop_with(fmt::format("failed to create file cache directories: {}", dirs.error()));

  auto pool = db::init_database(*data_dir);
  if (!pool) {
    return stop_with(fmt::format("failed to initialize local SQLite database: {}", pool.error()));
  }
  app.manage<db::DbPool>(std::move(*pool));

  // Read once: a later change of the environment does not move the service.
  auto server_url = std::make_shared<sync::ServerUrlState>();
  std::string url = sync::server_url_from_environment(app);
  server_url->url->with_lock([&](std::string& held) { held = std::move(url); });
  app.manage<sync::ServerUrlState>(std::move(server_url));

  app.manage<pages::ActivePageState>(std::make_shared<pages::ActivePageState>());

  // The worker looks up the pool and the server address, so they are registered before it runs.
  if (!start_sync_worker(app)) return stop_with("failed to spawn thread");

  app.manage<updater::UpdateState>(std::make_shared<updater::UpdateState>());

  if (read_env(app, "KELMO_SKIP_UPDATE_CHECK")) {
    updater::skip_startup_update_check(app);
  } else {
    updater::start_startup_update_check(app);
  }
  return {};
}

void stop_database_changes(shell::AppHandle app, bool stop) {
  auto pool = app.try_state<db::DbPool>();
  if (!pool) return;
  if (stop) {
    pool->stop_changes();
  } else {
    pool->resume_changes();
  }
}

void before_exit(shell::AppHandle app, std::chrono::steady_clock::time_point deadline) {
  auto pool = app.try_state<db::DbPool>();
  if (!pool) return;  // start-up ended before the database was opened
  // The checkpoint is the pool's last use: it must not start opening the other connections.
  pool->stop_opening();
  if (auto folded = db::checkpoint_database(*pool, deadline); !folded) {
    LOG_WARN(
        "db: could not fold the write-ahead log into kelmo.db at exit: {}; kelmo.db with "
        "kelmo.db-wal beside it holds every change",
        folded.error());
  }
}

}  // namespace kelmo
