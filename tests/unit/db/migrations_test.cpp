/*
 * Checks schema upgrades on real SQLite files: a test builds a file as an older version left it,
 * runs the migrations over it, and compares the resulting catalogue, rows and log messages with
 * fixed values. Seeding runs the first scripts directly and stamps user_version, so the run under
 * test begins at the script after that version. The dump helpers turn SQLite's catalogue into
 * plain text that can be compared with the expected lists. A log capture has to exist before the
 * migrating call, because its INFO messages are the record of which scripts ran. A new script
 * therefore means updating the expected lists, the version numbers and the message lists together.
 */
#include "db/migrations.h"

#include <gtest/gtest.h>

#include <latch>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "db/database.h"
#include "pages/page_cache.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace kelmo::db {
namespace {

using testing::LogCapture;
using testing::TempDir;

// The log target that applied() filters on; messages under another target do not count as
// migrations.
constexpr std::string_view kDb = "kelmo_desktop_lib::db";

// "name type notnull default pk" per column, in table order.
using Columns = std::vector<std::string>;

// Reads a nullable text column, turning NULL into an empty string while still passing a read error
// on. In a column line, a missing default thus leaves two spaces, as in "id TEXT 0  1", whereas a
// default of the empty string shows as its SQL literal, as in "title TEXT 1 '' 0".
Result<std::string> text_or_empty(const Row& r, int i) {
  auto v = r.get<std::optional<std::string>>(i);
  if (!v) return std::unexpected(v.error());
  return v->value_or("");
}

// Maps table names to their column lines. SQLite creates sqlite_sequence by itself once a table
// uses AUTOINCREMENT, so it is left out. The map sorts the tables, but the columns keep their
// table order, so a column in the wrong place fails the comparison as much as a missing one.
std::map<std::string, Columns> dump_tables(Connection& conn) {
  std::map<std::string, Columns> out;
  auto names = conn.query_all(
      "SELECT name FROM sqlite_master WHERE type = 'table' AND name <> 'sqlite_sequence'", {},
      [](const Row& r) { return r.get<std::string>(0); });
  EXPECT_TRUE(names);
  for (const auto& name : *names) {
    auto cols =
        conn.query_all("SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_xinfo(?1)",
                       {name}, [](const Row& r) -> Result<std::string> {
                         auto n = r.get<std::string>(0);
                         auto t = r.get<std::string>(1);
                         auto nn = r.get<std::int64_t>(2);
                         auto d = text_or_empty(r, 3);
                         auto pk = r.get<std::int64_t>(4);
                         // One unreadable field fails the whole query, so a partly read row cannot
                         // pass for a real column line.
                         if (!n || !t || !nn || !d || !pk) return fail("bad xinfo row");
                         return fmt::format("{} {} {} {} {}", *n, *t, *nn, *d, *pk);
                       });
    EXPECT_TRUE(cols);
    out[name] = *cols;
  }
  return out;
}

// "index table(column) partial" for every index we created.
std::vector<std::string> dump_indexes(Connection& conn) {
  // Origin 'c' keeps indexes made by CREATE INDEX and drops those SQLite makes itself for primary
  // keys and unique constraints. The join gives one row per indexed column, so an index over
  // several columns yields several lines; sorting by name and then seqno keeps these in key order.
  auto rows = conn.query_all(
      "SELECT il.name, m.name, ii.name, il.partial FROM sqlite_master m, pragma_index_list(m.name) "
      "il, pragma_index_info(il.name) ii WHERE m.type = 'table' AND il.origin = 'c' ORDER BY "
      "il.name, ii.seqno",
      {}, [](const Row& r) -> Result<std::string> {
        auto i = r.get<std::string>(0);
        auto t = r.get<std::string>(1);
        auto c = r.get<std::string>(2);
        auto p = r.get<std::int64_t>(3);
        if (!i || !t || !c || !p) return fail("bad index row");
        return fmt::format("{} {}({}){}", *i, *t, *c, *p ? " partial" : "");
      });
  EXPECT_TRUE(rows);
  return rows ? *rows : std::vector<std::string>{};
}

// Describes a table's foreign keys as "column -> parent(column) action", for example "database_id
// -> databases(id) CASCADE". A table without foreign keys gives an empty list, not an error.
std::vector<std::string> foreign_keys(Connection& conn, const std::string& table) {
  auto rows = conn.query_all(
      "SELECT \"from\", \"table\", \"to\", on_delete FROM pragma_foreign_key_list(?1)", {table},
      [](const Row& r) -> Result<std::string> {
        auto f = r.get<std::string>(0);
        auto t = r.get<std::string>(1);
        auto to = r.get<std::string>(2);
        auto d = r.get<std::string>(3);
        if (!f || !t || !to || !d) return fail("bad fk row");
        return fmt::format("{} -> {}({}) {}", *f, *t, *to, *d);
      });
  EXPECT_TRUE(rows);
  return *rows;
}

// The tables as they stand after the last script, whichever version the file started from. In
// "is_admin INTEGER 1 0 0" the numbers are notnull, the default and the primary key position. Text
// primary keys show notnull 0 because SQLite does not imply NOT NULL for them. ALTER TABLE appends
// new columns, so an added column belongs at the end of its table's list here.
const std::map<std::string, Columns>& expected_tables() {
  static const std::map<std::string, Columns> tables = {
      {"local_user",
       {"id TEXT 0  1", "email TEXT 1  0", "name TEXT 1  0", "is_admin INTEGER 1 0 0",
        "cached_at TEXT 1 datetime('now') 0"}},
      {"workspaces",
       {"id TEXT 0  1", "name TEXT 1  0", "slug TEXT 1  0", "owner_id TEXT 1  0", "role TEXT 1  0",
        "created_at TEXT 1 '' 0", "updated_at TEXT 1 '' 0", "cached_at TEXT 1 datetime('now') 0"}},
      {"pages",
       {"id TEXT 0  1",
        "workspace_id TEXT 1  0",
        "parent_id TEXT 0  0",
        "title TEXT 1 '' 0",
        "icon TEXT 1 '' 0",
        "cover_image TEXT 1 '' 0",
        "content TEXT 0  0",
        "position REAL 1 0 0",
        "page_type TEXT 1 'document' 0",
        "page_width TEXT 1 'lg' 0",
        "created_by TEXT 1  0",
        "created_at TEXT 1  0",
        "updated_at TEXT 1  0",
        "locked_by TEXT 0  0",
        "locked_at TEXT 0  0",
        "locked_by_name TEXT 0  0",
        "cached_at TEXT 1 datetime('now') 0",
        "dirty INTEGER 1 0 0",
        "server_updated_at TEXT 0  0",
        "content_bytes INTEGER 1 0 0",
        "yjs_state_bytes INTEGER 1 0 0",
        "db_bytes INTEGER 1 0 0",
        "has_collab_doc INTEGER 1 0 0",
        "cached_for TEXT 0  0",
        "last_viewed_at TEXT 0  0",
        "page_font TEXT 1 'default' 0",
        "prefetch_attempts INTEGER 1 0 0",
        "prefetch_failed_at TEXT 0  0"}},
      {"databases",
       {"id TEXT 0  1", "workspace_id TEXT 1  0", "page_id TEXT 1  0", "title TEXT 1 '' 0",
        "created_by TEXT 1  0", "created_at TEXT 1  0", "updated_at TEXT 1  0",
        "cached_at TEXT 1 datetime('now') 0"}},
      {"database_properties",
       {"id TEXT 0  1", "database_id TEXT 1  0", "name TEXT 1  0", "type TEXT 1  0",
        "config TEXT 1 '{}' 0", "position REAL 1 0 0", "created_at TEXT 1  0"}},
      {"database_rows",
       {"id TEXT 0  1", "database_id TEXT 1  0", "cells TEXT 1 '{}' 0", "position REAL 1 0 0",
        "created_by TEXT 1  0", "created_at TEXT 1  0", "updated_at TEXT 1  0",
        "dirty INTEGER 1 0 0", "server_updated_at TEXT 0  0", "page_id TEXT 0  0"}},
      {"database_views",
       {"id TEXT 0  1", "database_id TEXT 1  0", "name TEXT 1  0", "type TEXT 1  0",
        "config TEXT 1 '{}' 0", "position REAL 1 0 0", "created_by TEXT 1  0",
        "created_at TEXT 1  0", "updated_at TEXT 1  0"}},
      {"favorites",
       {"id TEXT 0  1", "user_id TEXT 1  0", "page_id TEXT 1  0", "position REAL 1 0 0",
        "page_title TEXT 1 '' 0", "page_icon TEXT 1 '' 0", "page_type TEXT 1 'document' 0",
        "page_workspace_id TEXT 1  0", "created_at TEXT 1  0"}},
      {"cached_files",
       {"id TEXT 0  1", "local_path TEXT 1  0", "filename TEXT 1  0", "content_type TEXT 1  0",
        "size_bytes INTEGER 1  0", "server_url TEXT 1 '' 0", "cached_at TEXT 1 datetime('now') 0",
        "last_accessed_at TEXT 0  0", "page_id TEXT 0  0"}},
      {"page_cache_total",
       {"id INTEGER 0  1", "bytes INTEGER 1  0", "replaced_bytes INTEGER 1 0 0"}},
      {"sync_queue",
       {"id INTEGER 0  1", "operation TEXT 1  0", "entity_type TEXT 1  0", "entity_id TEXT 1  0",
        "payload TEXT 1  0", "created_at TEXT 1 datetime('now') 0", "retries INTEGER 1 0 0",
        "last_error TEXT 0  0", "status TEXT 1 'pending' 0"}},
  };
  return tables;
}

// Must stay in the order dump_indexes sorts by, since the two are compared as vectors. The seven
// idx_pages_eviction lines are one index, listed in key order, so swapping two of them would
// describe a different index.
const std::vector<std::string>& expected_indexes() {
  static const std::vector<std::string> indexes = {
      "idx_db_props_database database_properties(database_id)",
      "idx_db_rows_database database_rows(database_id)",
      "idx_db_rows_dirty database_rows(dirty) partial",
      "idx_db_views_database database_views(database_id)",
      "idx_pages_dirty pages(dirty) partial",
      "idx_pages_eviction pages(last_viewed_at) partial",
      "idx_pages_eviction pages(updated_at) partial",
      "idx_pages_eviction pages(id) partial",
      "idx_pages_eviction pages(content_bytes) partial",
      "idx_pages_eviction pages(yjs_state_bytes) partial",
      "idx_pages_eviction pages(db_bytes) partial",
      "idx_pages_eviction pages(dirty) partial",
      "idx_pages_last_viewed_at pages(last_viewed_at)",
      "idx_pages_parent pages(parent_id)",
      "idx_pages_workspace pages(workspace_id)",
      "idx_sync_queue_created sync_queue(created_at)",
      "idx_sync_queue_status sync_queue(status)",
  };
  return indexes;
}

// "trigger table" for every trigger.
std::vector<std::string> dump_triggers(Connection& conn) {
  // Sorted by name so that the result can be compared directly with expected_triggers, whatever
  // order the triggers were created in.
  auto rows = conn.query_all(
      "SELECT name || ' ' || tbl_name FROM sqlite_master WHERE type = 'trigger' ORDER BY name", {},
      [](const Row& r) { return r.get<std::string>(0); });
  EXPECT_TRUE(rows);
  return rows ? *rows : std::vector<std::string>{};
}

const std::vector<std::string>& expected_triggers() {
  static const std::vector<std::string> triggers = {
      "page_cache_total_before_insert pages",
      "page_cache_total_delete pages",
      "page_cache_total_insert pages",
      "page_cache_total_update pages",
  };
  return triggers;
}

// Opens the test's database file without calling init_connection or apply_migrations, so that a
// test can inspect or change a file at the version it has. A failed open records its message
// before the result is used.
Connection open(const TempDir& dir) {
  auto conn = Connection::open(dir / "kelmo.db");
  EXPECT_TRUE(conn) << conn.error().message;
  return std::move(*conn);
}

// Reads the version through a connection of its own, which is closed again on return. A failed
// read gives -1, which no test expects as a version.
std::int64_t version_of(const TempDir& dir) {
  Connection conn = open(dir);
  auto v = read_schema_version(conn);
  EXPECT_TRUE(v);
  return v ? *v : -1;
}

// A file as a release at `version` left it: the scripts up to it, then `data`.
void seed(const TempDir& dir, int version, std::string_view data) {
  // The connection is local, so it is closed before the caller starts the migrations. A failed
  // ASSERT here leaves only this helper; the calling test carries on with the failure recorded.
  Connection conn = open(dir);
  // Script k sits at index k - 1: seeding version 3 runs entries 0, 1 and 2, and the run under
  // test then starts with entry 3, logged as v4.
  for (int k = 1; k <= version; ++k) {
    ASSERT_TRUE(conn.execute_batch(MIGRATIONS[static_cast<std::size_t>(k - 1)]));
  }
  // Stamped before the data runs, so the data may overwrite it; the test for newer files relies on
  // this to turn a version 7 file into version 8.
  ASSERT_TRUE(conn.execute_batch(fmt::format("PRAGMA user_version={}", version)));
  auto seeded = conn.execute_batch(data);
  ASSERT_TRUE(seeded) << seeded.error().message;
}

// The messages come back in logging order, so comparing the whole list checks which scripts ran,
// their sequence, and that no other INFO message was logged under this target.
std::vector<std::string> applied(const LogCapture& logs) { return logs.messages(kDb, "INFO"); }

// Reads the first result column of a query as a list. Tests that need several columns join them in
// SQL, and wrap nullable ones in coalesce, because || with a NULL operand gives NULL.
template <class T>
std::vector<T> column(Connection& conn, const std::string& sql) {
  auto rows = conn.query_all(sql, {}, [](const Row& r) { return r.get<T>(0); });
  EXPECT_TRUE(rows) << sql << ": " << rows.error().message;
  return rows ? *rows : std::vector<T>{};
}

TEST(DbMigrations, FreshFileReachesTheCurrentSchema) {
  TempDir dir;
  LogCapture logs;
  // Neither "nested" nor "data" exists yet, so this also checks that init_database creates the
  // missing folders along the path.
  auto pool = init_database(dir / "nested" / "data");
  ASSERT_TRUE(pool) << pool.error().message;
  EXPECT_EQ(applied(logs),
            (std::vector<std::string>{
                "db: applied schema migration v1", "db: applied schema migration v2",
                "db: applied schema migration v3", "db: applied schema migration v4",
                "db: applied schema migration v5", "db: applied schema migration v6",
                "db: applied schema migration v7"}));
  auto conn = (*pool)->get();
  ASSERT_TRUE(conn);
  EXPECT_EQ(*read_schema_version(**conn), 7);
  EXPECT_EQ(dump_tables(**conn), expected_tables());
  EXPECT_EQ(dump_indexes(**conn), expected_indexes());
  EXPECT_EQ(dump_triggers(**conn), expected_triggers());
  // The total table holds exactly one row, with id 0 and 0 bytes, even though no page has been
  // stored yet.
  EXPECT_EQ(column<std::string>(**conn, "SELECT id || ' ' || bytes FROM page_cache_total"),
            std::vector<std::string>{"0 0"});
  // These three tables hold the parts of a database, so deleting the database must take them
  // along.
  for (const std::string table : {"database_properties", "database_rows", "database_views"}) {
    EXPECT_EQ(foreign_keys(**conn, table),
              (std::vector<std::string>{"database_id -> databases(id) CASCADE"}))
        << table;
  }
  // These tables name pages or other entities by id without a constraint, so a row can stand
  // before, or after, the one it refers to.
  for (const std::string table : {"pages", "favorites", "cached_files", "sync_queue"}) {
    EXPECT_TRUE(foreign_keys(**conn, table).empty()) << table;
  }
  // AUTOINCREMENT: ids are never reused after a delete.
  ASSERT_TRUE((*conn)->execute_batch(
      "INSERT INTO sync_queue (operation, entity_type, entity_id, payload) VALUES "
      "('createPage', 'page', 'p', '{}'); DELETE FROM sync_queue;"
      "INSERT INTO sync_queue (operation, entity_type, entity_id, payload) VALUES "
      "('createPage', 'page', 'p', '{}');"));
  // The first row took id 1 and was deleted. Without AUTOINCREMENT the emptied table would start
  // at 1 again; here the second row gets 2.
  EXPECT_EQ(column<std::int64_t>(**conn, "SELECT id FROM sync_queue"),
            std::vector<std::int64_t>{2});
}

// Covers queued edits made before page content left the queue. Five entries go in and four come
// out: the one that held nothing but content disappears, and the others keep their order.
TEST(DbMigrations, VersionOneQueueLosesPageContentAndKeepsTheRest) {
  TempDir dir;
  seed(dir, 1, R"sql(
    INSERT INTO sync_queue (operation, entity_type, entity_id, payload) VALUES
      ('updatePage', 'page', 'only-content', '{"content":{"type":"doc"}}'),
      ('updatePage', 'page', 'mixed', '{"title":"T","content":"x","icon":"i"}'),
      ('updatePage', 'page', 'not-json', 'content: nope'),
      ('createPage', 'page', 'create', '{"content":"kept", "title":"c"}'),
      ('updatePage', 'page', 'spaced', '{ "title" : "S" }');
    INSERT INTO yjs_documents (page_id, state) VALUES ('p', X'00');
  )sql");
  LogCapture logs;
  auto pool = init_database(dir.path());
  ASSERT_TRUE(pool) << pool.error().message;
  EXPECT_EQ(applied(logs), (std::vector<std::string>{
                               "db: applied schema migration v2", "db: applied schema migration v3",
                               "db: applied schema migration v4", "db: applied schema migration v5",
                               "db: applied schema migration v6",
                               "db: applied schema migration v7"}));
  auto conn = (*pool)->get();
  ASSERT_TRUE(conn);
  // "mixed" loses only its content key. "not-json" merely contains the word content and must
  // survive untouched instead of failing the script. The createPage entry keeps its content and
  // even its spacing, so it was not rewritten. "spaced" comes back compact because its JSON was
  // parsed and written out again. All of them take the new status column's default, pending.
  EXPECT_EQ(column<std::string>(**conn,
                                "SELECT entity_id || ' ' || status || ' ' || payload FROM "
                                "sync_queue ORDER BY id"),
            (std::vector<std::string>{
                R"(mixed pending {"title":"T","icon":"i"})",
                "not-json pending content: nope",
                R"(create pending {"content":"kept", "title":"c"})",
                R"(spaced pending {"title":"S"})",
            }));
  // The old table goes away even though the seed put a row in it.
  EXPECT_TRUE(
      column<std::string>(**conn, "SELECT name FROM sqlite_master WHERE name = 'yjs_documents'")
          .empty());
  // An upgraded file has to match a fresh one exactly, column order included.
  EXPECT_EQ(dump_tables(**conn), expected_tables());
  EXPECT_EQ(dump_indexes(**conn), expected_indexes());
}

// Seeds pages from before the byte counts existed and checks the values filled in for them.
// SQLite's length() counts characters on text, so a backfill using it directly would give 20 for
// the first page instead of 28.
TEST(DbMigrations, VersionTwoBackfillCountsBytesNotCharacters) {
  TempDir dir;
  // "é" is two bytes, "😀" four, "日本" six: the content is 28 bytes in 20 characters.
  seed(dir, 2, R"sql(
    INSERT INTO pages (id, workspace_id, content, created_by, created_at, updated_at,
                       server_updated_at) VALUES
      ('cached', 'w', '{"t":"héllo 😀 日本 x"}', 'u', 'c', 'u1', 'server-1'),
      ('empty', 'w', '', 'u', 'c', 'u2', 'server-2'),
      ('uncached', 'w', NULL, 'u', 'c', 'u3', 'server-3');
    INSERT INTO cached_files (id, local_path, filename, content_type, size_bytes, cached_at)
      VALUES ('f.png', 'f.png', 'f.png', 'image/png', 3, '2024-05-06 07:08:09');
  )sql");
  LogCapture logs;
  auto pool = init_database(dir.path());
  ASSERT_TRUE(pool) << pool.error().message;
  EXPECT_EQ(applied(logs),
            (std::vector<std::string>{
                "db: applied schema migration v3", "db: applied schema migration v4",
                "db: applied schema migration v5", "db: applied schema migration v6",
                "db: applied schema migration v7"}));
  auto conn = (*pool)->get();
  ASSERT_TRUE(conn);
  // cached_for takes over server_updated_at only where content is present. An empty string counts
  // as present and gives 0 bytes with "server-2"; NULL content also gives 0 bytes but leaves
  // cached_for NULL, shown as "-".
  EXPECT_EQ(column<std::string>(**conn,
                                "SELECT id || ' ' || content_bytes || ' ' || "
                                "coalesce(cached_for, '-') FROM pages ORDER BY id"),
            (std::vector<std::string>{"cached 28 server-1", "empty 0 server-2", "uncached 0 -"}));
  // A file cached before access times were kept starts with its caching time, not with NULL or the
  // time of the upgrade.
  EXPECT_EQ(column<std::string>(**conn, "SELECT last_accessed_at FROM cached_files"),
            std::vector<std::string>{"2024-05-06 07:08:09"});
  EXPECT_EQ(dump_tables(**conn), expected_tables());
  EXPECT_EQ(dump_indexes(**conn), expected_indexes());
}

// The seeded row predates the page_id column of database_rows, so the upgrade must keep the row
// and leave its page_id NULL, which the query shows as "r-".
TEST(DbMigrations, VersionThreeRunsTheScriptsAfterIt) {
  TempDir dir;
  seed(dir, 3,
       "INSERT INTO databases (id, workspace_id, page_id, created_by, created_at, "
       "updated_at) VALUES ('d', 'w', 'p', 'u', 'c', 'u');"
       "INSERT INTO database_rows (id, database_id, created_by, created_at, updated_at) "
       "VALUES ('r', 'd', 'u', 'c', 'u');");
  LogCapture logs;
  auto pool = init_database(dir.path());
  ASSERT_TRUE(pool) << pool.error().message;
  EXPECT_EQ(applied(logs), (std::vector<std::string>{"db: applied schema migration v4",
                                                     "db: applied schema migration v5",
                                                     "db: applied schema migration v6",
                                                     "db: applied schema migration v7"}));
  auto conn = (*pool)->get();
  ASSERT_TRUE(conn);
  EXPECT_EQ(column<std::string>(**conn, "SELECT id || coalesce(page_id, '-') FROM database_rows"),
            std::vector<std::string>{"r-"});
  EXPECT_EQ(dump_tables(**conn), expected_tables());
  EXPECT_EQ(dump_indexes(**conn), expected_indexes());
}

// Eight connections race to migrate one file, once for each starting version below the current
// one. Every one of them must succeed, including those that find the work already done by another.
TEST(DbMigrations, ConnectionsMigratingAtOnceApplyEachScriptOnce) {
  constexpr int kConnections = 8;
  for (int version : {0, 1, 2, 3, 4, 5, 6}) {
    SCOPED_TRACE(fmt::format("from version {}", version));
    TempDir dir;
    // From version 0 there is nothing to seed, so the racing connections also create the file.
    if (version > 0) seed(dir, version, "");
    LogCapture logs;
    // Holds the threads until all have tried to open the file, so that the migrations overlap. A
    // thread whose open failed still arrives, otherwise the rest would wait for ever.
    std::latch start(kConnections);
    // Each thread writes only the element at its own index, so no lock is needed; an empty string
    // means success. The vector is read after the joins.
    std::vector<std::string> failures(kConnections);
    std::vector<std::thread> threads;
    for (int i = 0; i < kConnections; ++i) {
      // The index is captured by value because the loop goes on changing its own copy while the
      // threads run.
      threads.emplace_back([&, i] {
        auto conn = Connection::open(dir / "kelmo.db");
        start.arrive_and_wait();
        // Connection settings come first, then the migrations; the first failing step, the open
        // included, is the one reported.
        Status migrated = conn ? init_connection(*conn) : Status(std::unexpected(conn.error()));
        if (migrated) migrated = apply_migrations(*conn);
        if (!migrated) failures[i] = migrated.error().message;
      });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures, std::vector<std::string>(kConnections));
    // Counts messages across all connections together: from version 2 exactly 7 - 2 = 5 are
    // allowed, not five per connection.
    EXPECT_EQ(applied(logs).size(), static_cast<std::size_t>(SCHEMA_VERSION - version));
    EXPECT_EQ(version_of(dir), SCHEMA_VERSION);
  }
}

// The cache total, as the page cache reads it before every store.
constexpr std::string_view kCacheTotalSql =
    "SELECT COALESCE(SUM(content_bytes + yjs_state_bytes + db_bytes), 0) FROM pages";

// Pages whose three counts add up to 26 bytes in all.
constexpr std::string_view kCachedPages = R"sql(
    INSERT INTO pages (id, workspace_id, content, created_by, created_at, updated_at,
                       content_bytes, yjs_state_bytes, db_bytes) VALUES
      ('a', 'w', '{"t":"aaaa"}', 'u', 'c', 'u', 12, 5, 0),
      ('b', 'w', NULL, 'u', 'c', 'u', 0, 0, 7),
      ('c', 'w', '{}', 'u', 'c', 'u', 2, 0, 0);
  )sql";

// Works on the version 5 file directly and never calls init_database, because
// idx_pages_cached_bytes is absent from the final schema. The expected sum is 12 + 5 + 7 + 2 = 26.
TEST(DbMigrations, VersionFiveGainsAnIndexThatSumsTheCacheWithoutReadingContent) {
  TempDir dir;
  seed(dir, 5, kCachedPages);
  Connection conn = open(dir);
  EXPECT_EQ(column<std::int64_t>(conn, std::string(kCacheTotalSql)), std::vector<std::int64_t>{26});
  // The plan's detail column: the sum scans the index alone, never the rows and their content.
  auto plan = conn.query_all(fmt::format("EXPLAIN QUERY PLAN {}", kCacheTotalSql), {},
                             [](const Row& r) { return r.get<std::string>(3); });
  ASSERT_TRUE(plan) << plan.error().message;
  // COVERING is the word that matters: a plan that merely used the index would still fetch each
  // row from the table.
  EXPECT_EQ(*plan,
            std::vector<std::string>{"SCAN pages USING COVERING INDEX idx_pages_cached_bytes"});
}

// The pages are inserted before the total table and its triggers exist, so the total of 26 can
// only come from the migration summing what is already there. Starting from 4 as well as 5 shows
// that this does not depend on where the run begins.
TEST(DbMigrations, VersionSixStartsItsKeptTotalFromThePagesAlreadyCached) {
  for (int version : {4, 5}) {
    SCOPED_TRACE(fmt::format("from version {}", version));
    TempDir dir;
    seed(dir, version, kCachedPages);
    LogCapture logs;
    auto pool = init_database(dir.path());
    ASSERT_TRUE(pool) << pool.error().message;
    EXPECT_EQ(applied(logs).back(), "db: applied schema migration v7");
    auto conn = (*pool)->get();
    ASSERT_TRUE(conn);
    EXPECT_EQ(dump_tables(**conn), expected_tables());
    EXPECT_EQ(dump_indexes(**conn), expected_indexes());
    EXPECT_EQ(dump_triggers(**conn), expected_triggers());
    EXPECT_EQ(column<std::string>(**conn,
                                  "SELECT bytes || ' ' || replaced_bytes FROM "
                                  "page_cache_total"),
              std::vector<std::string>{"26 0"});
    // The triggers keep it from there on.
    ASSERT_TRUE((*conn)->execute_batch("DELETE FROM pages WHERE id = 'a'"));
    // Page "a" counted 12 + 5 + 0 = 17 bytes, so deleting it takes the kept total from 26 to 9.
    EXPECT_EQ(column<std::int64_t>(**conn, "SELECT bytes FROM page_cache_total"),
              std::vector<std::int64_t>{9});
  }
}

// Checks both which pages the eviction query offers, in which order, and that an index alone
// answers it. The two pages that must be left out have the lowest updated_at and were never
// viewed, so either would appear near the front if its filter were lost.
TEST(DbMigrations, VersionSevenListsEvictionCandidatesFromAnIndexAlone) {
  TempDir dir;
  // Beside the three counted pages: one viewed (last), one with local edits, one counting 0.
  seed(dir, 6, fmt::format("{}{}", kCachedPages, R"sql(
    UPDATE pages SET last_viewed_at = '2024-01-02', updated_at = 'a' WHERE id = 'a';
    UPDATE pages SET updated_at = 'b' WHERE id = 'b';
    UPDATE pages SET updated_at = 'c' WHERE id = 'c';
    INSERT INTO pages (id, workspace_id, content, created_by, created_at, updated_at,
                       content_bytes, dirty) VALUES
      ('edited', 'w', '{}', 'u', 'c', 'a', 2, 1),
      ('uncounted', 'w', '{}', 'u', 'c', 'a', 0, 0);
  )sql"));
  LogCapture logs;
  auto pool = init_database(dir.path());
  ASSERT_TRUE(pool) << pool.error().message;
  EXPECT_EQ(applied(logs), std::vector<std::string>{"db: applied schema migration v7"});
  auto conn = (*pool)->get();
  ASSERT_TRUE(conn);
  EXPECT_EQ(dump_indexes(**conn), expected_indexes());
  // With no page spared and with one: the rows that the table gives, and the plan's detail
  // column says that no row (nor its content) is read for them.
  const struct {
    // The id of a page that must not be offered for eviction; without a value, no page is held
    // back.
    std::optional<std::string> spared;
    std::vector<std::string> candidates;
  } cases[] = {
      {std::nullopt, {"b 7", "c 2", "a 17"}},
      {"c", {"b 7", "a 17"}},
  };
  // Never viewed pages come first, ordered by updated_at, so "b" with 7 bytes precedes "c" with 2.
  // Page "a" is last because it has been viewed, although its updated_at is the lowest; its 17
  // bytes are 12 + 5. Sparing "c" removes it and leaves the order of the others alone.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.spared.value_or("none spared"));
    auto rows = (*conn)->query_all(pages::EVICTION_CANDIDATES_SQL, {c.spared},
                                   [](const Row& r) -> Result<std::string> {
                                     auto id = r.get<std::string>(0);
                                     auto bytes = r.get<std::int64_t>(1);
                                     if (!id || !bytes) return fail("bad candidate row");
                                     return fmt::format("{} {}", *id, *bytes);
                                   });
    ASSERT_TRUE(rows) << rows.error().message;
    EXPECT_EQ(*rows, c.candidates);
    auto plan = (*conn)->query_all(
        fmt::format("EXPLAIN QUERY PLAN {}", pages::EVICTION_CANDIDATES_SQL), {c.spared},
        [](const Row& r) { return r.get<std::string>(3); });
    ASSERT_TRUE(plan) << plan.error().message;
    // The plan must be this single line. If the index did not already deliver the wanted order,
    // SQLite would add a second line for a temporary sort.
    EXPECT_EQ(*plan,
              std::vector<std::string>{"SCAN pages USING COVERING INDEX idx_pages_eviction"});
  }
}

TEST(DbMigrations, CurrentOrNewerFileRunsNothing) {
  for (int version : {7, 8}) {
    TempDir dir;
    seed(dir, 7, fmt::format("PRAGMA user_version={}", version));
    LogCapture logs;
    auto pool = init_database(dir.path());
    ASSERT_TRUE(pool) << pool.error().message;
    EXPECT_TRUE(applied(logs).empty()) << version;
    // Drops the test's hold on the pool before the version is read through a separate connection.
    pool->reset();
    // A newer file opens without error and keeps its version; it is not stamped back to 7.
    EXPECT_EQ(version_of(dir), version);
  }
}

// What a connection found of the additions holds for its life, until a migration on it
// changes the schema; a file at a version past the program's is never read for them.
TEST(DbMigrations, TheAdditionsAreFoundOncePerConnectionAndAgainAfterAMigration) {
  // Follows one file through several connections, because the answer depends on when a connection
  // first asked. The order of steps matters: the early call on the first connection makes it
  // remember an answer that the migration then has to replace.
  TempDir dir;
  Connection conn = open(dir);
  ASSERT_TRUE(init_connection(conn));
  auto before = schema_additions(conn);
  ASSERT_TRUE(before) << before.error().message;
  // Nothing has been migrated yet, so the lookup succeeds and answers false; a missing table is
  // not an error.
  EXPECT_FALSE(before->page_cache_total);
  ASSERT_TRUE(apply_migrations(conn));
  EXPECT_TRUE(schema_additions(conn).value().page_cache_total);
  // Remembered: a change by hand goes unseen by this connection, and seen by a new one.
  ASSERT_TRUE(conn.execute_batch("DROP TRIGGER page_cache_total_delete;"));
  EXPECT_TRUE(schema_additions(conn).value().page_cache_total);
  Connection other = open(dir);
  // One missing trigger is enough to make the answer false, even with the total table and the
  // other triggers in place.
  EXPECT_FALSE(schema_additions(other).value().page_cache_total);
  // Every object there, but a version the program does not know.
  ASSERT_TRUE(conn.execute_batch(
      "CREATE TRIGGER page_cache_total_delete AFTER DELETE ON pages BEGIN SELECT 1; END;"));
  Connection again = open(dir);
  // The recreated trigger does nothing useful, yet counts as present: the lookup goes by the
  // objects existing, not by what their bodies do.
  EXPECT_TRUE(schema_additions(again).value().page_cache_total);
  ASSERT_TRUE(conn.execute_batch("PRAGMA user_version=8;"));
  Connection newer = open(dir);
  // Only the version differs from the previous check, so the false answer comes from the 8 alone.
  EXPECT_FALSE(schema_additions(newer).value().page_cache_total);
}

// Script 2 does some of its work before it reaches the duplicate column, which makes a partial
// upgrade visible if the rollback does not cover the whole script.
TEST(DbMigrations, FailingScriptIsRolledBackAndStopsTheRun) {
  TempDir dir;
  // A column that script 2 adds is already there.
  seed(dir, 1, "ALTER TABLE pages ADD COLUMN server_updated_at TEXT;");
  LogCapture logs;
  auto pool = init_database(dir.path());
  ASSERT_FALSE(pool);
  EXPECT_EQ(pool.error().message, "duplicate column name: server_updated_at");
  // No message for v2 means that it is logged only on success, and none for v3 to v7 means that
  // the run stopped there.
  EXPECT_TRUE(applied(logs).empty());
  // The version is undone with the script, so the next start tries script 2 again.
  EXPECT_EQ(version_of(dir), 1);
  Connection conn = open(dir);
  // Script 2's first step (the queue status) was undone with the rest.
  EXPECT_EQ(column<std::string>(
                conn, "SELECT name FROM pragma_table_info('sync_queue') WHERE name = 'status'"),
            std::vector<std::string>{});
}

// Covers two ways the data location can be unusable: a plain file where the folder should be, and
// a proper folder whose database file holds something else. Both must come back as errors from
// init_database.
TEST(DbMigrations, UnusableDataFolderOrFileIsAnError) {
  TempDir dir;
  {
    std::FILE* f = std::fopen((dir / "data").c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
  }
  auto not_a_folder = init_database(dir / "data");
  ASSERT_FALSE(not_a_folder);
  // Only the presence of a message is checked here, not its wording.
  EXPECT_FALSE(not_a_folder.error().message.empty());

  std::filesystem::create_directory(dir / "garbage");
  {
    std::FILE* f = std::fopen((dir / "garbage" / "kelmo.db").c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("this is not a database file, just text that is long enough to be read", f);
    std::fclose(f);
  }
  // SQLite does not read a file's header until it first needs the contents, so such a file can
  // open without complaint and fail at a later statement. The error has to reach the caller from
  // there too.
  auto garbage = init_database(dir / "garbage");
  ASSERT_FALSE(garbage);
  EXPECT_EQ(garbage.error().message, "file is not a database");
}

}  // namespace
}  // namespace kelmo::db
