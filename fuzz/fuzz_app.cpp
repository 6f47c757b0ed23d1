/*
 * Makes, once per process, a temporary folder, a database pool with its companion states, and an
 * application over them. Each layer is a function-local static that asks for the one below on
 * first use, so fuzz_app() leads to shared_states() and that to sandbox(). These objects are never
 * deleted, so exit handlers can still use them.
 */
#include "fuzz_app.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "db/database.h"
#include "files/storage.h"
#include "pages/page_cache.h"
#include "support/test_app.h"
#include "sync/service.h"
#include "updater/status.h"

namespace kelmo::fuzzing {

namespace {

namespace fs = std::filesystem;

// The error_code overload keeps a failed removal from throwing out of an exit handler, which would
// end in std::terminate. std::abort skips exit handlers, so the folder stays after a broken
// property.
void remove_sandbox() {
  std::error_code ec;
  fs::remove_all(sandbox().root, ec);
}

Sandbox make_sandbox() {
  // mkdtemp overwrites the six X's in place, so this buffer must be writable and afterwards holds
  // the new folder's name.
  std::string pattern = (fs::temp_directory_path() / "kelmo-fuzz-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) fail_property("mkdtemp failed");
  Sandbox made;
  made.root = pattern;
  // The application data folder as the path resolver forms it from XDG_DATA_HOME.
  made.data_dir = made.root / "data" / "app.kelmo.desktop";
  made.outside = made.root / "outside";
  fs::create_directories(made.data_dir);
  fs::create_directories(made.outside);
  return made;
}

struct SharedStates {
  std::shared_ptr<db::DbPool> pool;
  std::shared_ptr<pages::ActivePageState> active = std::make_shared<pages::ActivePageState>();
  std::shared_ptr<sync::ServerUrlState> server_url = std::make_shared<sync::ServerUrlState>();
  std::shared_ptr<updater::UpdateState> update = std::make_shared<updater::UpdateState>();
};

const SharedStates& shared_states() {
  static const auto* states = [] {
    const Sandbox& box = sandbox();
    std::atexit(remove_sandbox);
    auto* made = new SharedStates();
    if (auto dirs = files::ensure_file_cache_dirs(box.data_dir); !dirs) {
      fail_property("file cache folders: " + dirs.error().message);
    }
    auto pool = db::init_database(box.data_dir);
    if (!pool) fail_property("init_database: " + pool.error().message);
    made->pool = std::move(*pool);
    made->server_url->url->with_lock([](std::string& url) { url = sync::DEFAULT_SERVER_URL; });
    return made;
  }();
  return *states;
}

// XDG_DATA_HOME must stay the parent of the data_dir that make_sandbox() forms, or the
// application's paths and the pool's folder would part.
std::map<std::string, std::string> sandbox_variables() {
  return {{"HOME", sandbox().root.string()},
          {"XDG_DATA_HOME", (sandbox().root / "data").string()},
          {"XDG_STATE_HOME", (sandbox().root / "state").string()},
          {"XDG_CACHE_HOME", (sandbox().root / "cache").string()}};
}

}  // namespace

const Sandbox& sandbox() {
  static const auto* made = new Sandbox(make_sandbox());
  return *made;
}

void manage_shared_states(const shell::AppHandle& app) {
  const SharedStates& states = shared_states();
  app.manage(states.pool);
  app.manage(states.active);
  app.manage(states.server_url);
  app.manage(states.update);
}

shell::AppHandle& fuzz_app() {
  static auto* app = [] {
    auto* made = new shell::AppHandle(testing::make_test_app(sandbox_variables()));
    manage_shared_states(*made);
    return made;
  }();
  return *app;
}

shell::PathEnvironment sandbox_environment() {
  // The lookup owns its map, so it outlives this call; a name missing from the map reads as unset,
  // whatever the real environment holds.
  return shell::PathEnvironment{
      [variables = sandbox_variables()](const char* name) -> std::optional<std::string> {
        auto it = variables.find(name);
        if (it == variables.end()) return std::nullopt;
        return it->second;
      },
      []() -> std::optional<std::string> { return std::nullopt; }};
}

bool is_outbound_command(std::string_view name) {
  return name == "check_server_reachable" || name == "oauth_loopback_authorize";
}

void fail_property(std::string_view what) {
  // A string_view need not end in a NUL byte, hence the explicit length.
  std::fprintf(stderr, "fuzz property broken: %.*s\n", static_cast<int>(what.size()), what.data());
  std::fflush(stderr);
  std::abort();
}

}  // namespace kelmo::fuzzing
