// Our own thin RAII layer over the SQLite C API: a connection, prepared statements with typed
// binding, and typed column reads whose failures carry the texts the front end is shown. We keep
// it ours because those error texts and the open settings are part of the program's behaviour.
//
// Errors: every failure is an Error whose message is SQLite's own text for the connection
// (sqlite3_errmsg, e.g. "UNIQUE constraint failed: pages.id", "database is locked"), passed on
// unchanged, or one of the texts documented below.
//
// Thread-safety: connections are opened without a mutex of their own. A Connection, and every
// Statement and Row made from it, must be used by one thread at a time; hand a connection to
// another thread only when nothing made from it is in use (DbPool does exactly that).
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "support/is_optional.h"
#include "support/result.h"

struct sqlite3;
struct sqlite3_stmt;

namespace kelmo::db {

class ChangeGate;

// Read-write, create, URI file names, no per-connection mutex.
inline constexpr int OPEN_FLAGS = 0x00000002 | 0x00000004 | 0x00000040 | 0x00008000;
inline constexpr int BUSY_TIMEOUT_MS = 5000;
// The documented limit of bound variables per statement; Debian's library would allow more,
// and the commands that build `?` lists size their chunks by this number.
inline constexpr int MAX_BOUND_VARIABLES = 32766;

// SQLite's text for its busy error: a lock that another connection held too long.
inline constexpr std::string_view DATABASE_LOCKED = "database is locked";

// The failure of a statement on a pool's connection once the pool's changes are stopped
// (DbPool::stop_changes): a commit refused, a statement interrupted, a wait for a lock ended.
inline constexpr std::string_view CHANGES_STOPPED =
    "database changes are stopped: the program is ending or restarting";

// The failure of a single-row query that finds nothing.
inline constexpr std::string_view QUERY_RETURNED_NO_ROWS = "Query returned no rows";

// One value to bind. Text is held by reference: the referenced string must outlive the bind
// call (SQLite copies it while binding). Unsigned integers are not accepted: cast them.
class Param {
 public:
  enum class Kind { Null, Integer, Real, Text };

  Param(std::nullptr_t) {}  // NOLINT(google-explicit-constructor)
  Param(std::nullopt_t) {}  // NOLINT(google-explicit-constructor)
  Param(bool value) : kind_(Kind::Integer), integer_(value ? 1 : 0) {}  // NOLINT
  template <std::signed_integral I>
  Param(I value) : kind_(Kind::Integer), integer_(static_cast<std::int64_t>(value)) {}  // NOLINT
  template <std::floating_point F>
  Param(F value) : kind_(Kind::Real), real_(static_cast<double>(value)) {}  // NOLINT
  Param(std::string_view value) : kind_(Kind::Text), text_(value) {}        // NOLINT
  Param(const std::string& value) : kind_(Kind::Text), text_(value) {}      // NOLINT
  Param(const char* value) {                                                // NOLINT
    if (value != nullptr) {
      kind_ = Kind::Text;
      text_ = value;
    }
  }
  template <class T>
  Param(const std::optional<T>& value) {  // NOLINT: none binds NULL
    if (value) *this = Param(*value);
  }

  Kind kind() const { return kind_; }
  std::int64_t integer() const { return integer_; }
  double real() const { return real_; }
  std::string_view text() const { return text_; }

 private:
  Kind kind_ = Kind::Null;
  std::int64_t integer_ = 0;
  double real_ = 0;
  std::string_view text_;
};

// The values of a statement's parameters, in order (?1, ?2, ...). Built from a braced list at
// the call site (`{id, title}`) or from a vector when the count is known only at run time (the
// values of a `?` list). It refers to its values and lives only for the call it is passed to.
class ParamList {
 public:
  ParamList() = default;
  ParamList(std::initializer_list<Param> values) : values_(values.begin(), values.size()) {}
  ParamList(std::span<const Param> values) : values_(values) {}     // NOLINT
  ParamList(const std::vector<Param>& values) : values_(values) {}  // NOLINT

  std::size_t size() const { return values_.size(); }
  const Param& operator[](std::size_t i) const { return values_[i]; }

 private:
  std::span<const Param> values_;
};

// "?, ?, ?" with `count` placeholders, for IN lists whose values are bound.
std::string placeholders(std::size_t count);

// A text column's bytes as stored, not checked as UTF-8: for a reader that checks the text
// itself as it reads it. Points into the statement's row: valid until the statement steps again.
struct StoredText {
  std::string_view bytes;
};

// The current result row of a statement. Valid until the statement steps again.
//
// get<T>(index) reads column `index` (0-based) as one of: std::string (TEXT only),
// StoredText (TEXT only, unchecked), std::int64_t (INTEGER only), double (INTEGER or REAL), bool
// (INTEGER, non-zero is true), or
// std::optional of any of these (NULL gives none). Another storage class fails with
// "Invalid column type {Null|Integer|Real|Text|Blob} at index: {i}, name: {column name}";
// text that is not valid UTF-8 fails with "Conversion error from type Text at index: {i}, {why}";
// an index past the last column fails with "Invalid column index: {i}".
class Row {
 public:
  explicit Row(sqlite3_stmt* stmt) : stmt_(stmt) {}

  template <class T>
  Result<T> get(int index) const {
    if constexpr (is_optional_v<T>) {
      auto null = is_null(index);
      if (!null) return std::unexpected(null.error());
      if (*null) return T{};
      auto value = get<typename T::value_type>(index);
      if (!value) return std::unexpected(value.error());
      return T(std::move(*value));
    } else if constexpr (std::is_same_v<T, std::string>) {
      return get_text(index);
    } else if constexpr (std::is_same_v<T, StoredText>) {
      return get_stored_text(index);
    } else if constexpr (std::is_same_v<T, bool>) {
      auto value = get_int64(index);
      if (!value) return std::unexpected(value.error());
      return *value != 0;
    } else if constexpr (std::is_same_v<T, std::int64_t>) {
      return get_int64(index);
    } else if constexpr (std::is_same_v<T, double>) {
      return get_double(index);
    } else {
      static_assert(sizeof(T) == 0,
                    "Row::get supports std::string, std::int64_t, double, bool "
                    "and std::optional of them");
    }
  }

  // Reads the columns 0, 1, 2, ... into `outputs` in order; the first failing read answers.
  template <class... T>
  Status read_into(T*... outputs) const {
    int index = 0;
    Status status;
    ((status = status ? read_one(index++, outputs) : status), ...);
    return status;
  }

  int column_count() const;
  std::string column_name(int index) const;

 private:
  template <class T>
  Status read_one(int index, T* output) const {
    auto value = get<T>(index);
    if (!value) return std::unexpected(value.error());
    *output = std::move(*value);
    return {};
  }

  Result<bool> is_null(int index) const;
  Result<std::string> get_text(int index) const;
  Result<StoredText> get_stored_text(int index) const;
  Result<std::int64_t> get_int64(int index) const;
  Result<double> get_double(int index) const;
  Status check_index(int index) const;
  Error type_error(int index) const;

  sqlite3_stmt* stmt_;
};

namespace detail {
// A statement a connection keeps prepared for its SQL text, and whether a Statement has it now.
struct KeptStatement {
  std::string sql;
  sqlite3_stmt* stmt = nullptr;
  bool lent = false;
};
// What a connection's SQLite callbacks (busy handler, commit hook) read; held apart, so that
// their pointer to it survives the connection moving. Used by the connection's thread only; the
// gate is set once, before the connection is shared.
struct ConnectionHooks {
  int busy_timeout_ms = BUSY_TIMEOUT_MS;
  std::shared_ptr<ChangeGate> gate;
};
}  // namespace detail

// A prepared statement; finalized when destroyed, or, when the connection keeps it
// (Connection::prepare_kept), reset with its bindings cleared and handed back. Must not outlive
// its connection.
class Statement {
 public:
  Statement(Statement&& other) noexcept
      : stmt_(std::exchange(other.stmt_, nullptr)),
        db_(other.db_),
        hooks_(other.hooks_),
        kept_(std::exchange(other.kept_, nullptr)) {}
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  int parameter_count() const;
  // Binds one value to parameter `index` (1-based).
  Status bind(int index, const Param& value);
  // Binds ?1..?n; the count must match the statement's parameters
  // ("wrong number of query parameters: got {}, needed {}").
  Status bind_all(ParamList values);

  // Runs the statement to its next row: true when a row is ready (read it with row()), false
  // when the statement is done. A write outside a transaction that finds the database locked
  // runs again after a short random pause, for 30 s in all (BusyRetryOptions, db/busy_retry.h),
  // or until the connection's pool stops changes (DbPool::stop_changes).
  Result<bool> step();
  Row row() const { return Row(stmt_); }
  // Runs the statement to its first row and maps it with `map(const Row&) -> Result<T>`. No row
  // fails with QUERY_RETURNED_NO_ROWS.
  template <class Map>
  auto first_row(Map&& map) -> std::invoke_result_t<Map&, const Row&> {
    auto has_row = step();
    if (!has_row) return std::unexpected(has_row.error());
    if (!*has_row) return fail(std::string(QUERY_RETURNED_NO_ROWS));
    return map(row());
  }
  // Makes the statement ready to run again; bindings are kept.
  void reset();
  // Runs the statement once with ?1..?n bound to `values` where they stand (their text is not
  // copied), then resets it and clears its bindings, so that nothing is left pointing at them:
  // for a write repeated over many rows from values that live for the call. The count must
  // match as for bind_all; a row it returns is not read.
  Status run_once(ParamList values);

  sqlite3_stmt* handle() const { return stmt_; }

 private:
  friend class Connection;
  Statement(sqlite3_stmt* stmt, sqlite3* db, const detail::ConnectionHooks* hooks,
            detail::KeptStatement* kept = nullptr)
      : stmt_(stmt), db_(db), hooks_(hooks), kept_(kept) {}
  // Finalizes the statement, or hands a kept one back to its connection.
  void release();
  Error last_error() const;
  Error last_error(int rc) const;
  // "wrong number of query parameters: got {}, needed {}" unless `values` fills them all.
  Status count_matches(ParamList values) const;

  sqlite3_stmt* stmt_;
  sqlite3* db_;
  const detail::ConnectionHooks* hooks_ = nullptr;
  detail::KeptStatement* kept_ = nullptr;
};

// The program's own additions to the Parts' schema that a connection's file holds. A file that
// another program (or a later version) wrote may lack them; the queries that read an addition
// then take the statement it stands in for. Found once per connection (db/migrations.h).
struct SchemaAdditions {
  // `page_cache_total` together with the four triggers that keep it equal to the pages' sum.
  bool page_cache_total = false;
};

class Connection {
 public:
  // Opens `path` with OPEN_FLAGS and extended result codes, sets the busy timeout of
  // BUSY_TIMEOUT_MS (SQLite's own pauses, cut short by a gate it joins) and limits bound
  // variables to MAX_BOUND_VARIABLES. Fails when the SQLite library was built single-threaded.
  static Result<Connection> open(const std::filesystem::path& path);

  Connection() = default;
  Connection(Connection&& other) noexcept
      : db_(std::exchange(other.db_, nullptr)),
        hooks_(std::move(other.hooks_)),
        kept_(std::move(other.kept_)),
        additions_(std::exchange(other.additions_, std::nullopt)) {}
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() { close(); }

  // Closes the connection (later, inside SQLite, if statements of it are still alive).
  void close();
  bool is_open() const { return db_ != nullptr; }

  // Puts the connection under `gate` for the rest of its life: a commit is refused once the
  // gate is stopped, and accepted ones credit the committing thread's call; a wait for a lock
  // ends and a running statement is interrupted when it stops. Either fails with
  // CHANGES_STOPPED. Called once, on an open connection, before it is shared.
  void join(std::shared_ptr<ChangeGate> gate);
  // How long one try waits for another connection's lock before it answers "database is
  // locked" (BUSY_TIMEOUT_MS from open).
  void set_busy_timeout(std::chrono::milliseconds timeout);
  // The handler is ours, so SQLite's "PRAGMA busy_timeout" reads 0: this is the one in force.
  std::chrono::milliseconds busy_timeout() const;

  // Prepares exactly one statement. Text holding a second statement fails with
  // "Multiple statements provided"; text holding none fails with "No SQL statement provided".
  Result<Statement> prepare(std::string_view sql);
  // Prepares one statement and binds `values` to it.
  Result<Statement> prepare(std::string_view sql, ParamList values);
  // As prepare, for a statement that runs once per call of a frequent command: the connection
  // keeps it prepared for its next use of the same text, since compiling a write with triggers
  // costs more than running it. The Statement comes reset with no bindings; when it is
  // destroyed it is reset, its bindings cleared, and kept. While it is in use the same text
  // prepares a statement of its own. At most KEPT_STATEMENTS texts are kept per connection.
  Result<Statement> prepare_kept(std::string_view sql);
  static constexpr std::size_t KEPT_STATEMENTS = 8;

  // Runs each statement of `sql` in turn, each stepped once (a row it returns is ignored); the
  // first failing statement ends the batch with its error. An empty batch does nothing.
  Status execute_batch(std::string_view sql);

  // Runs one statement with `values` bound, to completion; answers the number of rows changed.
  Result<std::int64_t> execute(std::string_view sql, ParamList values = {});

  // Runs one query and maps its first row with `map(const Row&) -> Result<T>`. No row fails
  // with QUERY_RETURNED_NO_ROWS.
  template <class Map>
  auto query_row(std::string_view sql, ParamList values, Map&& map)
      -> std::invoke_result_t<Map&, const Row&> {
    auto stmt = prepare(sql, values);
    if (!stmt) return std::unexpected(stmt.error());
    return stmt->first_row(map);
  }

  // As query_row, but no row answers none.
  template <class Map>
  auto query_optional(std::string_view sql, ParamList values, Map&& map)
      -> Result<std::optional<typename std::invoke_result_t<Map&, const Row&>::value_type>> {
    auto stmt = prepare(sql, values);
    if (!stmt) return std::unexpected(stmt.error());
    auto has_row = stmt->step();
    if (!has_row) return std::unexpected(has_row.error());
    if (!*has_row) return std::nullopt;
    auto value = map(stmt->row());
    if (!value) return std::unexpected(value.error());
    return std::optional(std::move(*value));
  }

  // Maps every row, in the order the query yields them; the first error ends the read.
  template <class Map>
  auto query_all(std::string_view sql, ParamList values, Map&& map)
      -> Result<std::vector<typename std::invoke_result_t<Map&, const Row&>::value_type>> {
    using T = typename std::invoke_result_t<Map&, const Row&>::value_type;
    auto stmt = prepare(sql, values);
    if (!stmt) return std::unexpected(stmt.error());
    std::vector<T> out;
    for (;;) {
      auto has_row = stmt->step();
      if (!has_row) return std::unexpected(has_row.error());
      if (!*has_row) return out;
      auto value = map(stmt->row());
      if (!value) return std::unexpected(value.error());
      out.push_back(std::move(*value));
    }
  }

  std::int64_t last_insert_rowid() const;
  // Rows changed by the most recent INSERT, UPDATE or DELETE.
  std::int64_t changes() const;
  // False while a transaction is open.
  bool is_autocommit() const;

  // Gives back the memory the connection holds between uses: the unused pages of its page
  // cache, and the pages of the database file that its memory map made resident (the map is
  // dropped and made again at the same limit, untouched, so a later read faults in only what it
  // reads). Settings are unchanged. Call it only when no statement of the connection is
  // stepping: a map that is in use stays as it is.
  void give_back_memory();
  // SQLite's text for the most recent failure on this connection.
  std::string error_message() const;

  sqlite3* handle() const { return db_; }

  // The schema additions found on this connection's file, none until looked for; kept for the
  // connection's life, so that a query chooses its statement without a look per statement.
  // Read and filled by db::schema_additions, and forgotten when a migration changes the schema.
  const std::optional<SchemaAdditions>& known_additions() const { return additions_; }
  void remember_additions(std::optional<SchemaAdditions> additions) { additions_ = additions; }

 private:
  Connection(sqlite3* db, std::unique_ptr<detail::ConnectionHooks> hooks)
      : db_(db), hooks_(std::move(hooks)) {}
  sqlite3* db_ = nullptr;
  std::unique_ptr<detail::ConnectionHooks> hooks_;
  // Each held apart, so that a Statement's pointer to it survives the connection moving.
  std::vector<std::unique_ptr<detail::KeptStatement>> kept_;
  std::optional<SchemaAdditions> additions_;
};

}  // namespace kelmo::db
