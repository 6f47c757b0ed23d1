/*
 * Runs the connection, statement and row wrappers against real SQLite files and checks results,
 * exact error texts and what is left behind after a failure. Each test makes its own TempDir, so
 * no database state passes from one test to another. A typical path opens a connection, creates a
 * table by batch, binds values through execute or a query helper, and reads columns back in a
 * callback whose error comes out as the error of the query. Where the wrappers cannot show an
 * effect, the raw SQLite handle is asked directly.
 */
#include "db/connection.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/database.h"
#include "support/temp_dir.h"

namespace kelmo::db {
namespace {

using testing::TempDir;

// The connection is moved out of the open result into the caller. Callers declare the TempDir
// before the connection, so reverse destruction order ends the connection while the directory
// object still exists. init_connection is not called here; a test that depends on it calls it
// itself.
Connection open_db(const TempDir& dir) {
  auto conn = Connection::open(dir / "kelmo.db");
  EXPECT_TRUE(conn) << conn.error().message;
  return std::move(*conn);
}

// Reads column 0 of a one-row query. A failure is recorded without stopping the test and T{} comes
// back, so the caller's own comparison still runs, against 0 or an empty string. The error text is
// touched only on failure, because the streamed part of the assertion is not evaluated otherwise.
template <class T>
T scalar(Connection& conn, const std::string& sql) {
  auto value = conn.query_row(sql, {}, [](const Row& row) { return row.get<T>(0); });
  EXPECT_TRUE(value) << sql << ": " << value.error().message;
  return value ? *value : T{};
}

TEST(DbConnection, OpenAndInitApplyTheConnectionSettings) {
  TempDir dir;
  Connection conn = open_db(dir);
  ASSERT_TRUE(init_connection(conn));
  EXPECT_EQ(scalar<std::string>(conn, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(scalar<std::int64_t>(conn, "PRAGMA foreign_keys"), 1);
  EXPECT_EQ(scalar<std::int64_t>(conn, "PRAGMA synchronous"), 1);  // NORMAL
  // A negative cache size counts KiB rather than pages: -8000 is 8000 KiB whatever the page size.
  EXPECT_EQ(scalar<std::int64_t>(conn, "PRAGMA cache_size"), -8000);
  EXPECT_EQ(scalar<std::int64_t>(conn, "PRAGMA temp_store"), 2);  // MEMORY
  EXPECT_EQ(conn.busy_timeout(), std::chrono::milliseconds(5000));
  // Passing -1 reads the limit and leaves it unchanged.
  EXPECT_EQ(sqlite3_limit(conn.handle(), SQLITE_LIMIT_VARIABLE_NUMBER, -1), 32766);
  // Extended result codes: a constraint failure reports its precise code.
  ASSERT_TRUE(conn.execute_batch("CREATE TABLE t (id TEXT PRIMARY KEY)"));
  ASSERT_TRUE(conn.execute("INSERT INTO t VALUES ('a')"));
  auto dup = conn.execute("INSERT INTO t VALUES ('a')");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message, "UNIQUE constraint failed: t.id");
  // The message says UNIQUE for a primary key too; only the extended code tells the two apart. It
  // describes the latest call on the handle, so it has to be read before any other statement runs.
  EXPECT_EQ(sqlite3_extended_errcode(conn.handle()), SQLITE_CONSTRAINT_PRIMARYKEY);
}

// SQLite replaces the variable with the current limit, and takes a negative input as a question
// only. Starting from 0 would switch mapping off instead of reading the setting.
std::int64_t mapped_limit(Connection& conn) {
  sqlite3_int64 limit = -1;
  EXPECT_EQ(sqlite3_file_control(conn.handle(), "main", SQLITE_FCNTL_MMAP_SIZE, &limit), SQLITE_OK);
  return limit;
}

// Giving memory back must leave the settings and the data as they were, also while a query is
// stepping through mapped pages (the map then stays) and on a connection that never read.
// Connections used on different threads must not queue on one process-wide lock for each
// allocation: SQLite takes one to keep its memory statistics, so they stay off.
TEST(DbConnection, SqliteKeepsNoProcessWideMemoryCount) {
  TempDir dir;
  Connection conn = open_db(dir);
  ASSERT_TRUE(init_connection(conn));
  ASSERT_TRUE(conn.execute_batch("CREATE TABLE t (x); INSERT INTO t VALUES (randomblob(100000));"));
  EXPECT_EQ(scalar<std::int64_t>(conn, "SELECT length(x) FROM t"), 100000);
  // The count covers the whole process and stays 0 only while statistics are off: the open
  // connection and the 100000-byte value just handled would otherwise show up in it.
  EXPECT_EQ(sqlite3_memory_used(), 0);
}

TEST(DbConnection, GivingMemoryBackKeepsSettingsAndData) {
  TempDir dir;
  Connection conn = open_db(dir);
  ASSERT_TRUE(init_connection(conn));
  conn.give_back_memory();  // nothing read or mapped yet
  ASSERT_TRUE(conn.execute_batch("CREATE TABLE t (id INTEGER PRIMARY KEY, body TEXT);"
                                 "PRAGMA wal_checkpoint(TRUNCATE);"));
  const std::string body(20000, 'x');  // overflow pages, read through the map once folded in
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(conn.execute("INSERT INTO t VALUES (?1, ?2)", {i, body}));
  // Pages still in the write-ahead log are read from the log, not through the map. Folding them
  // into the database file makes the sum below read mapped pages.
  ASSERT_TRUE(conn.execute_batch("PRAGMA wal_checkpoint(TRUNCATE)"));
  const std::string sum_sql = "SELECT SUM(length(body)) FROM t";
  // 200 rows of 20000 bytes give 4000000, the figure that must come back before, after and during
  // a release.
  const auto expected = std::int64_t{200} * 20000;
  EXPECT_EQ(scalar<std::int64_t>(conn, sum_sql), expected);

  conn.give_back_memory();
  EXPECT_EQ(mapped_limit(conn), 268435456);
  EXPECT_EQ(scalar<std::int64_t>(conn, "PRAGMA mmap_size"), 268435456);
  EXPECT_EQ(scalar<std::int64_t>(conn, "PRAGMA cache_size"), -8000);
  EXPECT_EQ(scalar<std::int64_t>(conn, sum_sql), expected);

  // Ordering by the integer primary key follows the table's own order, so rows are fetched while
  // stepping and not sorted up front. The release below therefore lands in the middle of the
  // reading.
  auto stepping = conn.prepare("SELECT body FROM t ORDER BY id");
  ASSERT_TRUE(stepping);
  std::int64_t read = 0;
  for (int row = 0;; ++row) {
    auto has_row = stepping->step();
    ASSERT_TRUE(has_row) << has_row.error().message;
    if (!*has_row) break;
    // Row 100 has been stepped to but its column is not read yet, so both the current row and the
    // 99 after it have to survive the release.
    if (row == 100) conn.give_back_memory();
    // A failed column read counts as an empty string, so it shows up as a total below 4000000 at
    // the end.
    read += static_cast<std::int64_t>(stepping->row().get<std::string>(0).value_or("").size());
  }
  EXPECT_EQ(read, expected);
  EXPECT_EQ(mapped_limit(conn), 268435456);
}

TEST(DbConnection, OpenFailureCarriesSQLiteText) {
  TempDir dir;
  // The parent directory does not exist, and SQLite creates a database file but no directories.
  auto conn = Connection::open(dir / "missing" / "kelmo.db");
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().message, "unable to open database file");
}

TEST(DbConnection, BoundValuesRoundTrip) {
  TempDir dir;
  Connection conn = open_db(dir);
  ASSERT_TRUE(conn.execute_batch("CREATE TABLE v (t TEXT, o TEXT, i INTEGER, b INTEGER, r REAL)"));
  // Mixes a two-byte UTF-8 character, both kinds of quote and SQL that would drop the table. It
  // comes back unchanged only if it is bound as data and never pasted into the statement.
  const std::string text = "h\xC3\xA9llo, 'quoted' \"text\"; DROP TABLE v; --";
  std::optional<std::string> none;
  // The integer is -(2^53 + 1), which a double cannot hold: a detour through floating point would
  // return -9007199254740992.
  auto changed = conn.execute("INSERT INTO v VALUES (?1, ?2, ?3, ?4, ?5)",
                              {text, none, std::int64_t{-9007199254740993}, true, 2.5});
  ASSERT_TRUE(changed) << changed.error().message;
  EXPECT_EQ(*changed, 1);

  struct Read {
    std::string t;
    std::optional<std::string> o;
    std::int64_t i;
    bool b;
    double r;
  };
  auto row = conn.query_row("SELECT t, o, i, b, r FROM v", {}, [](const Row& r) -> Result<Read> {
    Read out;
    auto t = r.get<std::string>(0);
    auto o = r.get<std::optional<std::string>>(1);
    auto i = r.get<std::int64_t>(2);
    auto b = r.get<bool>(3);
    auto d = r.get<double>(4);
    // The results are tested before any is dereferenced, so one failed read fails the whole row.
    if (!t || !o || !i || !b || !d) return fail("read failed");
    return Read{*t, *o, *i, *b, *d};
  });
  ASSERT_TRUE(row) << row.error().message;
  EXPECT_EQ(row->t, text);
  EXPECT_EQ(row->o, std::nullopt);
  EXPECT_EQ(row->i, -9007199254740993);
  EXPECT_TRUE(row->b);
  // 2.5 has an exact binary form, so plain equality is enough.
  EXPECT_EQ(row->r, 2.5);
}

TEST(DbConnection, TextWithEmbeddedNulKeepsItsBytes) {
  TempDir dir;
  Connection conn = open_db(dir);
  // The length is given because the constructor taking only a pointer would stop at the NUL and
  // leave just "a".
  const std::string text("a\0b", 3);
  auto back =
      conn.query_row("SELECT ?1", {text}, [](const Row& r) { return r.get<std::string>(0); });
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, text);
}

TEST(DbConnection, ColumnTypeErrorsNameTypeIndexAndColumn) {
  TempDir dir;
  Connection conn = open_db(dir);
  ASSERT_TRUE(conn.execute_batch(
      "CREATE TABLE c (n TEXT, blob_col BLOB, txt TEXT, num REAL, whole INTEGER);"
      "INSERT INTO c VALUES (NULL, X'0102', 'abc', 1.5, 7);"));
  const std::string select = "SELECT n, blob_col, txt, num, whole FROM c";

  // The readers return only a status, so columns read as different C++ types fit in one table.
  struct Case {
    const char* what;
    std::function<Status(const Row&)> read;
    std::string expected;
  };
  // Drops the value and keeps the error, turning a result of any type into a Status.
  auto as_status = [](auto result) -> Status {
    if (!result) return std::unexpected(result.error());
    return {};
  };
  const std::vector<Case> cases = {
      {"NULL as text", [&](const Row& r) { return as_status(r.get<std::string>(0)); },
       "Invalid column type Null at index: 0, name: n"},
      {"blob as text", [&](const Row& r) { return as_status(r.get<std::string>(1)); },
       "Invalid column type Blob at index: 1, name: blob_col"},
      {"blob as optional text",
       [&](const Row& r) { return as_status(r.get<std::optional<std::string>>(1)); },
       "Invalid column type Blob at index: 1, name: blob_col"},
      {"text as real", [&](const Row& r) { return as_status(r.get<double>(2)); },
       "Invalid column type Text at index: 2, name: txt"},
      {"NULL as real", [&](const Row& r) { return as_status(r.get<double>(0)); },
       "Invalid column type Null at index: 0, name: n"},
      {"real as integer", [&](const Row& r) { return as_status(r.get<std::int64_t>(3)); },
       "Invalid column type Real at index: 3, name: num"},
      {"text as bool", [&](const Row& r) { return as_status(r.get<bool>(2)); },
       "Invalid column type Text at index: 2, name: txt"},
      {"past the last column", [&](const Row& r) { return as_status(r.get<std::string>(5)); },
       "Invalid column index: 5"},
  };
  // The same five-column row serves each case. Indexes start at 0, so 5 is the first one past the
  // end, and its message has no column name to give.
  for (const auto& c : cases) {
    auto result = conn.query_row(select, {}, c.read);
    ASSERT_FALSE(result) << c.what;
    EXPECT_EQ(result.error().message, c.expected) << c.what;
  }
  // What each read does accept.
  auto ok = conn.query_row(select, {}, [](const Row& r) -> Status {
    // Conversion goes one way: the integer 7 is accepted as 7.0, while the table above has 1.5
    // refused as an integer.
    auto whole_as_real = r.get<double>(4);
    auto null_as_optional = r.get<std::optional<std::int64_t>>(0);
    if (!whole_as_real || *whole_as_real != 7.0) return fail("integer as real");
    // The first test asks whether the read failed, the second whether the optional holds a value;
    // NULL must give a successful read of an empty optional.
    if (!null_as_optional || *null_as_optional) return fail("NULL as optional");
    return {};
  });
  EXPECT_TRUE(ok) << ok.error().message;
}

TEST(DbConnection, TextThatIsNotUtf8IsAConversionError) {
  TempDir dir;
  Connection conn = open_db(dir);
  // The cast keeps the blob's bytes as they are. 61 is "a" and FF can never occur in UTF-8, so the
  // bad sequence is one byte long at byte index 1. The other index in the message is the column.
  auto result = conn.query_row("SELECT 'ok', CAST(X'61FF62' AS TEXT)", {},
                               [](const Row& r) { return r.get<std::string>(1); });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message,
            "Conversion error from type Text at index: 1, invalid utf-8 sequence of 1 bytes from "
            "index 1");
  // E2 opens a three-byte sequence, but only 82 follows before the text ends. That is reported as
  // incomplete, counted from where the sequence starts, and not as an invalid byte.
  auto truncated = conn.query_row("SELECT CAST(X'61E282' AS TEXT)", {},
                                  [](const Row& r) { return r.get<std::string>(0); });
  ASSERT_FALSE(truncated);
  EXPECT_EQ(truncated.error().message,
            "Conversion error from type Text at index: 0, incomplete utf-8 byte sequence from "
            "index 1");
}

TEST(DbConnection, QueryHelpersOnEmptyAndFullResults) {
  TempDir dir;
  Connection conn = open_db(dir);
  ASSERT_TRUE(
      conn.execute_batch("CREATE TABLE q (id INTEGER); INSERT INTO q VALUES (3), (1), (2);"));
  auto id = [](const Row& r) { return r.get<std::int64_t>(0); };

  auto none = conn.query_row("SELECT id FROM q WHERE id > ?1", {10}, id);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "Query returned no rows");

  // The same empty result that query_row reports as an error is a success here, holding nullopt.
  auto maybe = conn.query_optional("SELECT id FROM q WHERE id > ?1", {10}, id);
  ASSERT_TRUE(maybe);
  EXPECT_EQ(*maybe, std::nullopt);

  // A list of values bound to a `?` list built from the count.
  std::vector<Param> wanted = {std::int64_t{1}, std::int64_t{3}};
  // Two wanted values need two placeholders. The rows were inserted as 3, 1, 2, so the expected
  // order comes from the ORDER BY.
  auto all = conn.query_all(
      "SELECT id FROM q WHERE id IN (" + placeholders(wanted.size()) + ") ORDER BY id", wanted, id);
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, (std::vector<std::int64_t>{1, 3}));
}

// A statement run once with values bound where they stand must let go of them on every way out:
// run again without binding, it sees NULLs rather than whatever the old buffers hold by then.
TEST(DbConnection, RunOnceWritesItsValuesAndKeepsNoBindingAfterwards) {
  TempDir dir;
  Connection conn = open_db(dir);
  ASSERT_TRUE(conn.execute_batch("CREATE TABLE w (id TEXT PRIMARY KEY, t TEXT, r REAL)"));
  auto insert = conn.prepare("INSERT INTO w VALUES (?1, ?2, ?3)");
  ASSERT_TRUE(insert);
  // Returns the statement's SQL with its current bindings written in; an unbound parameter appears
  // as NULL. SQLite allocates the text, so it is copied and then released with sqlite3_free, which
  // accepts null.
  const auto expanded = [&] {
    char* sql = sqlite3_expanded_sql(insert->handle());
    std::string text = sql != nullptr ? sql : "";
    sqlite3_free(sql);
    return text;
  };

  {
    // Both strings are destroyed at the end of this block, before the bindings are looked at. A
    // binding left behind would refer to memory that no longer belongs to them.
    std::string id = "a";
    std::string text(100, 'x');
    ASSERT_TRUE(insert->run_once({id, text, 1.5}));
  }
  EXPECT_EQ(expanded(), "INSERT INTO w VALUES (NULL, NULL, NULL)");

  // This run fails while executing, after its values were bound, so it covers the way out on
  // error.
  auto duplicate = insert->run_once({std::string("a"), std::string("y"), 2.0});
  ASSERT_FALSE(duplicate);
  EXPECT_EQ(duplicate.error().message, "UNIQUE constraint failed: w.id");
  EXPECT_EQ(expanded(), "INSERT INTO w VALUES (NULL, NULL, NULL)");

  auto count = insert->run_once({std::string("b")});
  ASSERT_FALSE(count);
  EXPECT_EQ(count.error().message, "wrong number of query parameters: got 1, needed 3");

  // The statement still works after two failed runs. nullopt is stored as NULL, and the integer 3
  // becomes 3.0 because the column is REAL.
  ASSERT_TRUE(insert->run_once({std::string("c"), std::nullopt, 3}));
  auto rows =
      conn.query_all("SELECT id || ' ' || COALESCE(t, 'NULL') || ' ' || r FROM w ORDER BY id", {},
                     [](const Row& r) { return r.get<std::string>(0); });
  ASSERT_TRUE(rows) << rows.error().message;
  EXPECT_EQ(*rows, (std::vector<std::string>{"a " + std::string(100, 'x') + " 1.5", "c NULL 3.0"}));
}

TEST(DbConnection, KeptStatementComesBackResetUnboundAndCurrent) {
  TempDir dir;
  Connection first = open_db(dir);
  ASSERT_TRUE(first.execute_batch("CREATE TABLE w (id INTEGER); INSERT INTO w VALUES (1), (2)"));
  // With nothing bound, ?1 is NULL and both rows match; a leftover binding of 2 would return only
  // row 2. The query thus shows whether the bindings were cleared.
  const std::string select = "SELECT * FROM w WHERE ?1 IS NULL OR id = ?1 ORDER BY id";
  // Steps to the end and joins the columns with commas, writing "-" for NULL. The column count is
  // asked after each step, since stepping may recompile the statement after a schema change and
  // alter it. A step error is recorded and ends the loop with the rows so far.
  const auto rows_of = [](Statement& statement) {
    std::vector<std::string> rows;
    while (true) {
      auto has_row = statement.step();
      EXPECT_TRUE(has_row) << has_row.error().message;
      if (!has_row || !*has_row) return rows;
      std::string row;
      for (int i = 0; i < sqlite3_column_count(statement.handle()); ++i) {
        const auto* text = sqlite3_column_text(statement.handle(), i);
        row += (i > 0 ? "," : "") + std::string(text ? reinterpret_cast<const char*>(text) : "-");
      }
      rows.push_back(row);
    }
  };

  // Outlives the statement objects and is only compared, to tell whether the same SQLite statement
  // is handed out again.
  sqlite3_stmt* handle = nullptr;
  {
    // Left bound and in the middle of its rows.
    auto statement = first.prepare_kept(select);
    ASSERT_TRUE(statement) << statement.error().message;
    handle = statement->handle();
    ASSERT_TRUE(statement->bind(1, std::int64_t{2}));
    ASSERT_TRUE(statement->step());
  }
  // The connection moves; what it kept goes with it.
  Connection conn = std::move(first);
  {
    auto statement = conn.prepare_kept(select);
    ASSERT_TRUE(statement);
    EXPECT_EQ(statement->handle(), handle);
    // Getting both rows from the first one on shows that the earlier position and the binding of 2
    // are gone.
    EXPECT_EQ(rows_of(*statement), (std::vector<std::string>{"1", "2"}));
    // The same text while the kept one is in use gets a statement of its own.
    auto second = conn.prepare_kept(select);
    ASSERT_TRUE(second);
    EXPECT_NE(second->handle(), handle);
  }
  // Changes what SELECT * means for a statement that is already compiled. The uses above have left
  // their scopes by now.
  ASSERT_TRUE(conn.execute_batch("ALTER TABLE w ADD COLUMN note TEXT DEFAULT 'n'"));
  {
    auto statement = conn.prepare_kept(select);
    ASSERT_TRUE(statement);
    // The handle is unchanged, yet the rows carry the new column, filled from its default.
    EXPECT_EQ(statement->handle(), handle);
    EXPECT_EQ(rows_of(*statement), (std::vector<std::string>{"1,n", "2,n"}));
  }

  auto wrong = conn.prepare_kept("SELECT * FROM nowhere");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message, "no such table: nowhere");
  auto two = conn.prepare_kept("SELECT 1; SELECT 2");
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().message, "Multiple statements provided");
}

TEST(DbConnection, MisuseIsRefusedWithAClearError) {
  TempDir dir;
  Connection conn = open_db(dir);
  ASSERT_TRUE(conn.execute_batch("CREATE TABLE m (a INTEGER)"));

  auto two = conn.execute("INSERT INTO m VALUES (1); INSERT INTO m VALUES (2)");
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().message, "Multiple statements provided");
  // The text is refused before anything runs: even the first, valid INSERT leaves no row.
  EXPECT_EQ(scalar<std::int64_t>(conn, "SELECT count(*) FROM m"), 0);

  auto count = conn.execute("INSERT INTO m VALUES (?1)", {1, 2});
  ASSERT_FALSE(count);
  EXPECT_EQ(count.error().message, "wrong number of query parameters: got 2, needed 1");

  auto syntax = conn.execute("INSERT INTO nowhere VALUES (1)");
  ASSERT_FALSE(syntax);
  EXPECT_EQ(syntax.error().message, "no such table: nowhere");

  // Trailing blanks, comments and empty statements are not a second statement.
  EXPECT_TRUE(conn.execute("INSERT INTO m VALUES (1); -- done\n ;"));
}

TEST(DbConnection, BatchStopsAtTheFirstFailingStatement) {
  TempDir dir;
  Connection conn = open_db(dir);
  auto batch = conn.execute_batch(
      "CREATE TABLE b (a INTEGER);\n INSERT INTO b VALUES (1);\n INSERT INTO nowhere VALUES (2);\n"
      " INSERT INTO b VALUES (3);");
  ASSERT_FALSE(batch);
  EXPECT_EQ(batch.error().message, "no such table: nowhere");
  // The row inserted before the failure stays and the statement after it never runs: the batch is
  // not undone as a whole.
  EXPECT_EQ(scalar<std::int64_t>(conn, "SELECT count(*) FROM b"), 1);
  EXPECT_TRUE(conn.execute_batch(""));
  EXPECT_TRUE(conn.execute_batch(" ; -- nothing\n"));
}

TEST(DbConnection, BoundVariableLimitIsTheDocumentedOne) {
  TempDir dir;
  Connection conn = open_db(dir);
  // Builds a query with as many placeholders as bound values, so the count differs from the SQL
  // limit only where the caller wants it to.
  auto run_with = [&](std::size_t count) {
    std::vector<Param> values(count, Param(std::int64_t{1}));
    return conn.query_row(
        "SELECT count(*) FROM (SELECT 1) WHERE 1 IN (" + placeholders(count) + ")", values,
        [](const Row& r) { return r.get<std::int64_t>(0); });
  };
  EXPECT_TRUE(run_with(32766));
  // One more than the accepted 32766. The message is SQLite's own, raised while compiling the
  // text, so the values are never bound.
  auto over = run_with(32767);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message, "too many SQL variables");
}

}  // namespace
}  // namespace kelmo::db
