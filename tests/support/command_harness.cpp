/*
 * Sets up a database in a temporary folder and an application that shares its pool, then lets a
 * test run commands and look at the stored rows with plain SQL. Commands go through call_command;
 * exec, column and value take a connection from the same pool and skip the command layer. Set-up
 * and SQL errors throw, while a failed call_ok records a test failure and lets the test go on.
 */
#include "support/command_harness.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "db/database.h"
#include "support/calls.h"
#include "support/test_app.h"

namespace kelmo::testing {

namespace {

// Unwraps a result or throws with `what` in front of the error text, so the message tells which
// step failed.
template <class T>
T must(Result<T> result, std::string_view what) {
  if (!result) throw std::runtime_error(std::string(what) + ": " + result.error().message);
  return std::move(*result);
}

}  // namespace

CommandHarness::CommandHarness(db::PoolSettings settings)
    : active_(std::make_shared<pages::ActivePageState>()) {
  pool_ = must(db::init_database(dir_.path(), settings), "init_database");
  // The application's own folders, should a command ask for them, stay in the test's folder.
  app_ = make_test_app({{"HOME", dir_.path().string()}, {"XDG_DATA_HOME", dir_.path().string()}});
  // The application and the harness share these two objects, so pool() and active() show a test
  // the same state the commands work on.
  app_.manage(pool_);
  app_.manage(active_);
}

std::string CommandHarness::call(std::string_view name, const nlohmann::json& args) {
  return call_command(app_, std::string(name), args).text();
}

nlohmann::json CommandHarness::call_ok(std::string_view name, const nlohmann::json& args) {
  const std::string answer = call(name, args);
  if (!answer.starts_with("ok: ")) {
    ADD_FAILURE() << name << " failed: " << answer;
    return nullptr;
  }
  // Skips the four characters of the prefix: from ok: {"a":1} the parser gets {"a":1}.
  return nlohmann::json::parse(answer.substr(4));
}

void CommandHarness::exec(std::string_view sql) {
  auto conn = must(pool_->get(), "pool");
  if (auto done = conn->execute_batch(sql); !done) {
    throw std::runtime_error("SQL failed: " + done.error().message + "\n" + std::string(sql));
  }
}

void CommandHarness::exec(std::string_view sql, db::ParamList values) {
  auto conn = must(pool_->get(), "pool");
  if (auto done = conn->execute(sql, values); !done) {
    throw std::runtime_error("SQL failed: " + done.error().message + "\n" + std::string(sql));
  }
}

std::vector<std::string> CommandHarness::column(std::string_view sql, db::ParamList values) {
  auto conn = must(pool_->get(), "pool");
  auto as_text = [](const db::Row& row) -> Result<std::string> {
    // The reads are tried in turn, integer, text, then real, and a failed one hands the column to
    // the next. NULL ends here as an empty optional, so a stored text NULL looks the same in the
    // result.
    if (auto integer = row.get<std::optional<std::int64_t>>(0)) {
      return *integer ? std::to_string(**integer) : std::string("NULL");
    }
    if (auto text = row.get<std::string>(0)) return text;
    auto real = row.get<double>(0);
    if (!real) return std::unexpected(real.error());
    return fmt::format("{}", *real);
  };
  return must(conn->query_all(sql, values, as_text), sql);
}

std::string CommandHarness::value(std::string_view sql, db::ParamList values) {
  auto rows = column(sql, values);
  if (rows.size() != 1) throw std::runtime_error("expected one row from: " + std::string(sql));
  return rows.front();
}

}  // namespace kelmo::testing
