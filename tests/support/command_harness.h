// Runs commands through the program's command handler and router, in this process, against a
// real kelmo.db in a fresh temporary folder: what the front end's calls do, without a window.
// The application is the test application (support/test_app.h); calls go through
// call_command (support/calls.h).
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/connection.h"
#include "db/pool.h"
#include "pages/page_cache.h"
#include "shell/app.h"
#include "support/temp_dir.h"

namespace kelmo::testing {

class CommandHarness {
 public:
  // Builds the application with the states the set-up hook registers for the cache commands
  // (DbPool and pages::ActivePageState); the pool's other settings are the program's.
  explicit CommandHarness(db::PoolSettings settings = {});

  // The call's answer as one line: "ok: " and the value's JSON text, or "err: " and the error
  // text; "unanswered" when no answer came.
  std::string call(std::string_view name, const nlohmann::json& args = nlohmann::json::object());
  // The value of a call that must succeed (a failed expectation otherwise, and null).
  nlohmann::json call_ok(std::string_view name,
                         const nlohmann::json& args = nlohmann::json::object());

  // Direct SQL on a connection of the pool, for arranging rows and checking what is stored.
  void exec(std::string_view sql);
  void exec(std::string_view sql, db::ParamList values);
  // The first column of every row of `sql`, as text ("NULL" for a NULL).
  std::vector<std::string> column(std::string_view sql, db::ParamList values = {});
  // The single value of a one-row, one-column query, as column() gives it.
  std::string value(std::string_view sql, db::ParamList values = {});

  db::DbPool& pool() { return *pool_; }
  pages::ActivePageState& active() { return *active_; }
  const TempDir& dir() const { return dir_; }

 private:
  TempDir dir_;
  std::shared_ptr<db::DbPool> pool_;
  std::shared_ptr<pages::ActivePageState> active_;
  shell::AppHandle app_;
};

}  // namespace kelmo::testing
