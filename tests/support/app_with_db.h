// The application with a real database, for tests of commands and of the code under them: a
// migrated kelmo.db with its pool in the data folder that the application resolves, under a
// fresh temporary folder, the test application (support/test_app.h) with the pool and the active
// page managed as set-up manages them, and readers of what the commands left in the tables.
// Calls go through call_command (support/calls.h), the program's own path.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "db/connection.h"
#include "db/pool.h"
#include "pages/page_cache.h"
#include "shell/app.h"
#include "support/temp_dir.h"

namespace kelmo::testing {

struct AppWithDbOptions {
  // Laid over HOME and XDG_DATA_HOME, which point into the test's folder.
  std::map<std::string, std::string> env = {};
  // Every event fails to reach the webview.
  bool refuse_events = false;
  db::PoolSettings pool = {};
  // Run on the data folder before the program opens it: lays down a kelmo.db as another
  // program, or an earlier version, left it.
  std::function<void(const std::filesystem::path& data_dir)> before_open = {};
};

class AppWithDb {
 public:
  explicit AppWithDb(AppWithDbOptions options = {});

  // The call's answer as one line (CallAnswer's text): "ok: " and the value's JSON text, or
  // "err: " and the error text; "unanswered" when no answer came.
  std::string call(std::string_view name, const nlohmann::json& args = nlohmann::json::object());
  // The value of a call that must succeed (a failed expectation otherwise, and null).
  nlohmann::json call_ok(std::string_view name,
                         const nlohmann::json& args = nlohmann::json::object());

  // Direct SQL on a connection of the pool, for arranging rows; a failure throws.
  void exec(std::string_view sql);
  void exec(std::string_view sql, db::ParamList values);
  // Every row of `sql`, its columns as text joined by single spaces: an integer in decimal, a
  // real as fmt writes it, NULL as "NULL".
  std::vector<std::string> column(std::string_view sql, db::ParamList values = {});
  // The single value of a one-row query, as column() gives it.
  std::string value(std::string_view sql, db::ParamList values = {});
  // Every row of `table` in the order it was inserted, as column() gives `columns` (test
  // constants, spliced into the query).
  std::vector<std::string> rows(std::string_view table, std::string_view columns);
  // Every queue entry as "id operation entity_type entity_id payload status retries last_error".
  std::vector<std::string> queue();
  // Puts an entry straight into the queue, as an earlier run of the program left it; its id.
  std::int64_t enqueue(std::string_view operation, std::string_view entity_type,
                       std::string_view entity_id, std::string_view payload,
                       std::string_view status = "pending");

  const shell::AppHandle& app() const { return app_; }
  db::DbPool& pool() { return *pool_; }
  const std::shared_ptr<db::DbPool>& shared_pool() const { return pool_; }
  pages::ActivePageState& active() { return *active_; }
  const TempDir& dir() const { return dir_; }
  // The folder the program keeps its data in (kelmo.db, files/), as the application resolves it.
  std::filesystem::path data_dir() const { return dir_ / "app.kelmo.desktop"; }

 private:
  TempDir dir_;
  std::shared_ptr<db::DbPool> pool_;
  std::shared_ptr<pages::ActivePageState> active_;
  shell::AppHandle app_;
};

}  // namespace kelmo::testing
