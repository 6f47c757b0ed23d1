#include "db/connection.h"

#include <sqlite3.h>

#include <algorithm>
#include <iterator>
#include <mutex>
#include <thread>

#include "db/busy_retry.h"
#include "db/change_gate.h"
#include "support/ascii.h"
#include "support/utf8.h"

namespace kelmo::db {

namespace {

const char* storage_class_name(int type) {
  switch (type) {
    case SQLITE_NULL:
      return "Null";
    case SQLITE_INTEGER:
      return "Integer";
    case SQLITE_FLOAT:
      return "Real";
    case SQLITE_TEXT:
      return "Text";
    default:
      return "Blob";
  }
}

std::string_view skip_blank(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && ascii::is_space(text[i])) ++i;
  return text.substr(i);
}

std::string message_of(sqlite3* db, int rc) {
  if (db != nullptr) return sqlite3_errmsg(db);
  return sqlite3_errstr(rc);
}

bool changes_stopped(const detail::ConnectionHooks* hooks) {
  return hooks != nullptr && hooks->gate && hooks->gate->stopped();
}

// Whether the failure `rc` is the gate's doing: its commit hook is the only one, and only the
// gate interrupts a connection that joined it; a lock not waited for is, once it stopped.
bool ended_by_gate(int rc, const detail::ConnectionHooks* hooks) {
  if (hooks == nullptr || !hooks->gate) return false;
  if (rc == SQLITE_CONSTRAINT_COMMITHOOK || (rc & 0xff) == SQLITE_INTERRUPT) return true;
  return (rc & 0xff) == SQLITE_BUSY && hooks->gate->stopped();
}

// SQLite's text for the failure `rc` on `db`, or CHANGES_STOPPED when the gate caused it (SQLite
// would say "constraint failed", "interrupted" or "database is locked").
std::string failure_text(sqlite3* db, int rc, const detail::ConnectionHooks* hooks) {
  if (ended_by_gate(rc, hooks)) return std::string(CHANGES_STOPPED);
  return sqlite3_errmsg(db);
}

// The connection's busy handler: SQLite's own busy timeout (the same growing pauses, counted the
// same way), except that a pause is cut short when the connection's gate stops changes.
// sqlite3_busy_timeout sleeps through its pauses whatever happens, and sqlite3_interrupt does
// not end them.
int wait_while_locked(void* arg, int count) {
  static constexpr int kPauses[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
  static constexpr int kWaitedBefore[] = {0, 1, 3, 8, 18, 33, 53, 78, 103, 128, 178, 228};
  constexpr int kSteps = static_cast<int>(std::size(kPauses));
  const auto& hooks = *static_cast<const detail::ConnectionHooks*>(arg);
  const int step = std::min(count, kSteps - 1);
  int pause = kPauses[step];
  const int waited = kWaitedBefore[step] + (count - step) * pause;
  if (waited + pause > hooks.busy_timeout_ms) {
    pause = hooks.busy_timeout_ms - waited;
    if (pause <= 0) return 0;
  }
  if (hooks.gate) return hooks.gate->pause_unless_stopped(std::chrono::milliseconds(pause)) ? 1 : 0;
  std::this_thread::sleep_for(std::chrono::milliseconds(pause));
  return 1;
}

int admit_commit(void* gate) { return static_cast<ChangeGate*>(gate)->admit_commit() ? 0 : 1; }

// Steps `stmt`. A statement outside a transaction that found the database locked changed
// nothing, so it runs again after a short random pause, for a bounded time (see busy_retry.h):
// one rule for single statements, batches (the journal mode, a transaction's begin) alike. Once
// the connection's changes are stopped there is nothing left to wait for.
int step_waiting_out_locks(sqlite3* db, sqlite3_stmt* stmt, const detail::ConnectionHooks* hooks) {
  int rc = sqlite3_step(stmt);
  if ((rc & 0xff) != SQLITE_BUSY || sqlite3_get_autocommit(db) == 0) return rc;
  BusyRetry retry;
  while ((rc & 0xff) == SQLITE_BUSY && !changes_stopped(hooks) && retry.pause_before_retry()) {
    sqlite3_reset(stmt);
    rc = sqlite3_step(stmt);
  }
  return rc;
}

// Library-wide settings, made once before the library's first use (SQLite refuses them after).
// Memory statistics off: with them on, every allocation SQLite makes, on any connection, takes
// one process-wide lock to count it, so connections used on different threads (a call, the pool
// opening its others) queue behind each other. Nothing here reads those statistics or sets a
// heap limit that needs them.
void configure_library() {
  static std::once_flag once;
  std::call_once(once, [] { sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
}

}  // namespace

std::string placeholders(std::size_t count) {
  std::string out;
  out.reserve(count * 3);
  for (std::size_t i = 0; i < count; ++i) out += i == 0 ? "?" : ", ?";
  return out;
}

// ---- Row -------------------------------------------------------------------------------------

int Row::column_count() const { return sqlite3_column_count(stmt_); }

std::string Row::column_name(int index) const {
  const char* name = sqlite3_column_name(stmt_, index);
  return name != nullptr ? name : "";
}

Status Row::check_index(int index) const {
  if (index < 0 || index >= column_count()) return fail("Invalid column index: {}", index);
  return {};
}

Error Row::type_error(int index) const {
  return Error{fmt::format("Invalid column type {} at index: {}, name: {}",
                           storage_class_name(sqlite3_column_type(stmt_, index)), index,
                           column_name(index))};
}

Result<bool> Row::is_null(int index) const {
  if (auto ok = check_index(index); !ok) return std::unexpected(ok.error());
  return sqlite3_column_type(stmt_, index) == SQLITE_NULL;
}

Result<StoredText> Row::get_stored_text(int index) const {
  if (auto ok = check_index(index); !ok) return std::unexpected(ok.error());
  if (sqlite3_column_type(stmt_, index) != SQLITE_TEXT) return std::unexpected(type_error(index));
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
  if (bytes == nullptr) return StoredText{};
  return StoredText{
      std::string_view(bytes, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, index)))};
}

Result<std::string> Row::get_text(int index) const {
  auto stored = get_stored_text(index);
  if (!stored) return std::unexpected(std::move(stored.error()));
  std::string text(stored->bytes);
  if (auto why = utf8_error(text)) {
    return fail("Conversion error from type Text at index: {}, {}", index, *why);
  }
  return text;
}

Result<std::int64_t> Row::get_int64(int index) const {
  if (auto ok = check_index(index); !ok) return std::unexpected(ok.error());
  if (sqlite3_column_type(stmt_, index) != SQLITE_INTEGER) {
    return std::unexpected(type_error(index));
  }
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, index));
}

Result<double> Row::get_double(int index) const {
  if (auto ok = check_index(index); !ok) return std::unexpected(ok.error());
  const int type = sqlite3_column_type(stmt_, index);
  if (type != SQLITE_FLOAT && type != SQLITE_INTEGER) return std::unexpected(type_error(index));
  return sqlite3_column_double(stmt_, index);
}

// ---- Statement -------------------------------------------------------------------------------

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    release();
    stmt_ = std::exchange(other.stmt_, nullptr);
    db_ = other.db_;
    hooks_ = other.hooks_;
    kept_ = std::exchange(other.kept_, nullptr);
  }
  return *this;
}

Statement::~Statement() { release(); }

void Statement::release() {
  if (stmt_ == nullptr) return;
  if (kept_ == nullptr) {
    sqlite3_finalize(std::exchange(stmt_, nullptr));
    return;
  }
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  stmt_ = nullptr;
  std::exchange(kept_, nullptr)->lent = false;
}

Error Statement::last_error() const { return Error{sqlite3_errmsg(db_)}; }
Error Statement::last_error(int rc) const { return Error{failure_text(db_, rc, hooks_)}; }

int Statement::parameter_count() const { return sqlite3_bind_parameter_count(stmt_); }

Status Statement::bind(int index, const Param& value) {
  int rc = SQLITE_OK;
  switch (value.kind()) {
    case Param::Kind::Null:
      rc = sqlite3_bind_null(stmt_, index);
      break;
    case Param::Kind::Integer:
      rc = sqlite3_bind_int64(stmt_, index, static_cast<sqlite3_int64>(value.integer()));
      break;
    case Param::Kind::Real:
      rc = sqlite3_bind_double(stmt_, index, value.real());
      break;
    case Param::Kind::Text:
      rc = sqlite3_bind_text64(stmt_, index, value.text().data(), value.text().size(),
                               SQLITE_TRANSIENT, SQLITE_UTF8);
      break;
  }
  if (rc != SQLITE_OK) return std::unexpected(last_error());
  return {};
}

Status Statement::count_matches(ParamList values) const {
  const auto needed = static_cast<std::size_t>(parameter_count());
  if (values.size() != needed) {
    return fail("wrong number of query parameters: got {}, needed {}", values.size(), needed);
  }
  return {};
}

Status Statement::bind_all(ParamList values) {
  if (auto counted = count_matches(values); !counted) return counted;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (auto bound = bind(static_cast<int>(i + 1), values[i]); !bound) return bound;
  }
  return {};
}

Result<bool> Statement::step() {
  const int rc = step_waiting_out_locks(db_, stmt_, hooks_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(last_error(rc));
}

void Statement::reset() { sqlite3_reset(stmt_); }

Status Statement::run_once(ParamList values) {
  if (auto counted = count_matches(values); !counted) return counted;
  // Cleared on every way out, so no binding outlives the values it points at.
  const auto unbind = [this] {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  };
  sqlite3_reset(stmt_);
  for (std::size_t i = 0; i < values.size(); ++i) {
    const Param& value = values[i];
    const int index = static_cast<int>(i + 1);
    if (value.kind() != Param::Kind::Text) {
      if (auto bound = bind(index, value); !bound) {
        unbind();
        return bound;
      }
      continue;
    }
    if (sqlite3_bind_text64(stmt_, index, value.text().data(), value.text().size(), SQLITE_STATIC,
                            SQLITE_UTF8) != SQLITE_OK) {
      Error error = last_error();
      unbind();
      return std::unexpected(std::move(error));
    }
  }
  auto stepped = step();
  unbind();
  if (!stepped) return std::unexpected(std::move(stepped.error()));
  return {};
}

// ---- Connection ------------------------------------------------------------------------------

Result<Connection> Connection::open(const std::filesystem::path& path) {
  if (sqlite3_threadsafe() == 0) {
    return fail("the SQLite library was built single-threaded and cannot be shared by threads");
  }
  configure_library();
  int flags = OPEN_FLAGS;
#ifdef SQLITE_OPEN_EXRESCODE
  flags |= SQLITE_OPEN_EXRESCODE;
#endif
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    std::string message = message_of(db, rc);
    sqlite3_close_v2(db);
    return fail(std::move(message));
  }
#ifndef SQLITE_OPEN_EXRESCODE
  sqlite3_extended_result_codes(db, 1);
#endif
  auto hooks = std::make_unique<detail::ConnectionHooks>();
  sqlite3_busy_handler(db, &wait_while_locked, hooks.get());
  sqlite3_limit(db, SQLITE_LIMIT_VARIABLE_NUMBER, MAX_BOUND_VARIABLES);
  return Connection(db, std::move(hooks));
}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close();
    db_ = std::exchange(other.db_, nullptr);
    hooks_ = std::move(other.hooks_);
    kept_ = std::move(other.kept_);
    additions_ = std::exchange(other.additions_, std::nullopt);
  }
  return *this;
}

void Connection::close() {
  // Statements must not outlive their connection, so none of the kept ones is lent now.
  for (const auto& kept : kept_) sqlite3_finalize(kept->stmt);
  kept_.clear();
  additions_.reset();
  if (db_ == nullptr) return;
  // A connection SQLite keeps as a zombie until its last statement goes must not call back into
  // what is freed with this object, nor be interrupted once closed.
  sqlite3_busy_handler(db_, nullptr, nullptr);
  sqlite3_commit_hook(db_, nullptr, nullptr);
  if (hooks_ && hooks_->gate) std::exchange(hooks_->gate, nullptr)->withdraw(db_);
  sqlite3_close_v2(std::exchange(db_, nullptr));
}

void Connection::join(std::shared_ptr<ChangeGate> gate) {
  if (db_ == nullptr || !hooks_ || hooks_->gate || !gate) return;
  hooks_->gate = std::move(gate);
  sqlite3_commit_hook(db_, &admit_commit, hooks_->gate.get());
  hooks_->gate->enroll(db_);
}

void Connection::set_busy_timeout(std::chrono::milliseconds timeout) {
  if (hooks_) hooks_->busy_timeout_ms = static_cast<int>(timeout.count());
}

std::chrono::milliseconds Connection::busy_timeout() const {
  return std::chrono::milliseconds(hooks_ ? hooks_->busy_timeout_ms : 0);
}

Result<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  while (stmt == nullptr) {
    if (skip_blank(sql).empty()) return fail("No SQL statement provided");
    if (const int rc =
            sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, &tail);
        rc != SQLITE_OK) {
      return fail(failure_text(db_, rc, hooks_.get()));
    }
    if (stmt == nullptr) {
      // Only an empty statement (";") or a comment came first: look past it.
      if (tail == nullptr || tail == sql.data()) return fail("No SQL statement provided");
      sql.remove_prefix(static_cast<std::size_t>(tail - sql.data()));
    }
  }
  Statement statement(stmt, db_, hooks_.get());
  // A second statement in the text would silently never run: refuse it. Blanks, comments and
  // empty statements after the first one prepare to nothing and are fine.
  std::string_view rest = sql.substr(static_cast<std::size_t>(tail - sql.data()));
  while (!skip_blank(rest).empty()) {
    sqlite3_stmt* extra = nullptr;
    const char* next = nullptr;
    sqlite3_prepare_v2(db_, rest.data(), static_cast<int>(rest.size()), &extra, &next);
    if (extra != nullptr) {
      sqlite3_finalize(extra);
      return fail("Multiple statements provided");
    }
    if (next == nullptr || next == rest.data()) break;
    rest.remove_prefix(static_cast<std::size_t>(next - rest.data()));
  }
  return statement;
}

Result<Statement> Connection::prepare_kept(std::string_view sql) {
  for (const auto& kept : kept_) {
    if (kept->sql != sql) continue;
    if (kept->lent) return prepare(sql);
    kept->lent = true;
    return Statement(kept->stmt, db_, hooks_.get(), kept.get());
  }
  auto prepared = prepare(sql);
  if (!prepared || kept_.size() >= KEPT_STATEMENTS) return prepared;
  auto kept = std::make_unique<detail::KeptStatement>();
  kept->sql = std::string(sql);
  kept->stmt = std::exchange(prepared->stmt_, nullptr);
  kept->lent = true;
  Statement statement(kept->stmt, db_, hooks_.get(), kept.get());
  kept_.push_back(std::move(kept));
  return statement;
}

Result<Statement> Connection::prepare(std::string_view sql, ParamList values) {
  auto stmt = prepare(sql);
  if (!stmt) return stmt;
  if (auto bound = stmt->bind_all(values); !bound) return std::unexpected(bound.error());
  return stmt;
}

Status Connection::execute_batch(std::string_view sql) {
  while (!skip_blank(sql).empty()) {
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    if (const int rc =
            sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, &tail);
        rc != SQLITE_OK) {
      return fail(failure_text(db_, rc, hooks_.get()));
    }
    const bool advanced = tail != nullptr && tail != sql.data();
    if (advanced) sql.remove_prefix(static_cast<std::size_t>(tail - sql.data()));
    if (stmt == nullptr) {
      // An empty statement (";") or a trailing comment: go on after it, or stop at the end.
      if (!advanced) break;
      continue;
    }
    const int rc = step_waiting_out_locks(db_, stmt, hooks_.get());
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
      std::string message = failure_text(db_, rc, hooks_.get());
      sqlite3_finalize(stmt);
      return fail(std::move(message));
    }
    sqlite3_finalize(stmt);
  }
  return {};
}

Result<std::int64_t> Connection::execute(std::string_view sql, ParamList values) {
  auto stmt = prepare(sql, values);
  if (!stmt) return std::unexpected(stmt.error());
  for (;;) {
    auto has_row = stmt->step();
    if (!has_row) return std::unexpected(has_row.error());
    if (!*has_row) break;
  }
  return changes();
}

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }
bool Connection::is_autocommit() const { return sqlite3_get_autocommit(db_) != 0; }

void Connection::give_back_memory() {
  if (db_ == nullptr) return;
  sqlite3_db_release_memory(db_);
  // The file's map is made again only when its limit changes; a negative limit just reads it.
  // Stepping one byte below the limit and back leaves the limit where it was.
  sqlite3_int64 limit = -1;
  if (sqlite3_file_control(db_, "main", SQLITE_FCNTL_MMAP_SIZE, &limit) != SQLITE_OK) return;
  if (limit <= 0) return;
  sqlite3_int64 lowered = limit - 1;
  if (sqlite3_file_control(db_, "main", SQLITE_FCNTL_MMAP_SIZE, &lowered) != SQLITE_OK) return;
  sqlite3_int64 restored = limit;
  sqlite3_file_control(db_, "main", SQLITE_FCNTL_MMAP_SIZE, &restored);
}
std::string Connection::error_message() const { return sqlite3_errmsg(db_); }

}  // namespace kelmo::db
