/*
 * Builds a test application over a real database in a temporary folder and gives tests two ways
 * in: commands through the application, and direct SQL on the same pool. Construction opens the
 * database first, then makes the application and hands it the pool and active page. Direct queries
 * turn rows into plain text lines for comparison. Failures of set-up and SQL throw, while a failed
 * command in call_ok is reported to the test framework and the test goes on.
 */
#include "support/app_with_db.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>

#include "db/database.h"
#include "support/calls.h"
#include "support/test_app.h"

namespace kelmo::testing {

namespace {

// Unwraps a result or throws, with `what` in front of the error's message to show which step
// failed.
template <class T>
T must(Result<T> result, std::string_view what) {
  if (!result) throw std::runtime_error(std::string(what) + ": " + result.error().message);
  return std::move(*result);
}

// Tries integer, then text, then real, moving on when a read fails. The optional in the first read
// lets NULL be recognised there. A cell that none of the three accepts returns the error of the
// last read.
Result<std::string> cell_text(const db::Row& row, int index) {
  if (auto integer = row.get<std::optional<std::int64_t>>(index)) {
    return *integer ? std::to_string(**integer) : std::string("NULL");
  }
  if (auto text = row.get<std::string>(index)) return text;
  auto real = row.get<double>(index);
  if (!real) return std::unexpected(real.error());
  return fmt::format("{}", *real);
}

// Stops at the first unreadable cell and returns its error. Spaces inside a text are not escaped,
// so the columns cannot always be split apart again.
Result<std::string> row_text(const db::Row& row) {
  std::string line;
  for (int index = 0; index < row.column_count(); ++index) {
    auto cell = cell_text(row, index);
    if (!cell) return cell;
    if (index > 0) line += ' ';
    line += *cell;
  }
  return line;
}

}  // namespace

AppWithDb::AppWithDb(AppWithDbOptions options)
    : active_(std::make_shared<pages::ActivePageState>()) {
  // Has to run before init_database, which would otherwise open the folder without the files the
  // test lays down.
  if (options.before_open) options.before_open(data_dir());
  pool_ = must(db::init_database(data_dir(), options.pool), "init_database");
  // The application's own folders, should a command ask for them, stay in the test's folder.
  auto env = std::move(options.env);
  // try_emplace keeps a value the test supplied, so these are only defaults.
  env.try_emplace("HOME", dir_.path().string());
  env.try_emplace("XDG_DATA_HOME", dir_.path().string());
  app_ = make_test_app(std::move(env), options.refuse_events);
  app_.manage(pool_);
  app_.manage(active_);
}

std::string AppWithDb::call(std::string_view name, const nlohmann::json& args) {
  return call_command(app_, std::string(name), args).text();
}

nlohmann::json AppWithDb::call_ok(std::string_view name, const nlohmann::json& args) {
  const std::string answer = call(name, args);
  if (!answer.starts_with("ok: ")) {
    ADD_FAILURE() << name << " failed: " << answer;
    // The failure is non-fatal, so the caller receives null and continues.
    return nullptr;
  }
  // Drops the four characters of "ok: " and parses the rest.
  return nlohmann::json::parse(answer.substr(4));
}

void AppWithDb::exec(std::string_view sql) {
  auto conn = must(pool_->get(), "pool");
  if (auto done = conn->execute_batch(sql); !done) {
    throw std::runtime_error("SQL failed: " + done.error().message + "\n" + std::string(sql));
  }
}

// Runs a statement with bound values, where the overload above takes a batch without any.
void AppWithDb::exec(std::string_view sql, db::ParamList values) {
  auto conn = must(pool_->get(), "pool");
  if (auto done = conn->execute(sql, values); !done) {
    throw std::runtime_error("SQL failed: " + done.error().message + "\n" + std::string(sql));
  }
}

std::vector<std::string> AppWithDb::column(std::string_view sql, db::ParamList values) {
  auto conn = must(pool_->get(), "pool");
  return must(conn->query_all(sql, values, row_text), sql);
}

std::string AppWithDb::value(std::string_view sql, db::ParamList values) {
  auto rows = column(sql, values);
  // Both no row and several rows throw, so front() below has exactly one to return.
  if (rows.size() != 1) throw std::runtime_error("expected one row from: " + std::string(sql));
  return rows.front();
}

// The names are formatted into the SQL because identifiers cannot be bound as parameters.
std::vector<std::string> AppWithDb::rows(std::string_view table, std::string_view columns) {
  return column(fmt::format("SELECT {} FROM {} ORDER BY rowid", columns, table));
}

std::vector<std::string> AppWithDb::queue() {
  return rows("sync_queue",
              "id, operation, entity_type, entity_id, payload, status, retries, last_error");
}

// Only five columns are given; the id and the rest are left to the table's definition.
std::int64_t AppWithDb::enqueue(std::string_view operation, std::string_view entity_type,
                                std::string_view entity_id, std::string_view payload,
                                std::string_view status) {
  auto conn = must(pool_->get(), "pool");
  must(conn->execute("INSERT INTO sync_queue (operation, entity_type, entity_id, payload, status) "
                     "VALUES (?1, ?2, ?3, ?4, ?5)",
                     {operation, entity_type, entity_id, payload, status}),
       "enqueue");
  // Read from the connection that did the insert, because SQLite keeps the last rowid per
  // connection.
  return conn->last_insert_rowid();
}

}  // namespace kelmo::testing
