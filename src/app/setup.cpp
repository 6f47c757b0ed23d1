#include <pthread.h>

#include <memory>

#include "app/run.h"
#include "app/states.h"
#include "db/database.h"
#include "db/pool.h"
#include "files/storage.h"
#include "shell/stop.h"
#include "support/http_client.h"
#include "sync/worker.h"
#include "updater/check.h"
#include "updater/status.h"

namespace kelmo {

namespace {

// The default stack of new threads elsewhere in the program; the worker needs no more.
constexpr std::size_t kSyncWorkerStackBytes = 2 * 1024 * 1024;

void* sync_worker_main(void* arg) {
  std::unique_ptr<shell::AppHandle> app(static_cast<shell::AppHandle*>(arg));
  sync::run_sync_worker(*app);
  return nullptr;
}

// Starts the sync worker on a detached thread of its own; nobody joins it.
bool start_sync_worker(const shell::AppHandle& app) {
  // libcurl's global state is set up here, on the main thread, before the worker can use it;
  // a failure is the worker's to report when it builds its client.
  (void)http::init_libcurl();
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kSyncWorkerStackBytes);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  auto* handle = new shell::AppHandle(app);
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, sync_worker_main, handle);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete handle;
    return false;
  }
  return true;
}

std::optional<std::string> read_env(const shell::AppHandle& app, const char* name) {
  const auto& env = app.paths().environment();
  return env.getenv ? env.getenv(name) : std::nullopt;
}

}  // namespace

Status setup_app(shell::AppHandle app) {
  auto data_dir = app.paths().app_data_dir();
  if (!data_dir) return std::unexpected(data_dir.error());

  // The data folder holds the user's cache: only the user may enter it. The file cache folders
  // go inside it.
  Status dirs = shell::create_private_dirs(*data_dir);
  if (dirs) dirs = files::ensure_file_cache_dirs(*data_dir);
  if (!dirs) shell::stop(fmt::format("failed to create file cache directories: {}", dirs.error()));

  auto pool = db::init_database(*data_dir);
  if (!pool) {
    shell::stop(fmt::format("failed to initialize local SQLite database: {}", pool.error()));
  }
  app.manage<db::DbPool>(std::move(*pool));

  // Read once: a later change of the environment does not move the service.
  auto server_url = std::make_shared<ServerUrlState>();
  std::string url = sync::server_url_from_environment(app);
  server_url->url->with_lock([&](std::string& held) { held = std::move(url); });
  app.manage<ServerUrlState>(std::move(server_url));

  app.manage<ActivePageState>(std::make_shared<ActivePageState>());

  // The worker looks up the pool and the server address, so they are registered before it runs.
  if (!start_sync_worker(app)) shell::stop("failed to spawn thread");

  app.manage<updater::UpdateState>(std::make_shared<updater::UpdateState>());

  if (read_env(app, "KELMO_SKIP_UPDATE_CHECK")) {
    updater::skip_startup_update_check(app);
  } else {
    updater::start_startup_update_check(app);
  }
  return {};
}

}  // namespace kelmo
