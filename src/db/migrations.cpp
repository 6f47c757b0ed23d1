#include "db/migrations.h"

#include <algorithm>

#include "db/table_kit.h"
#include "db/transaction.h"
#include "log/log.h"

namespace kelmo::db {

namespace {

constexpr std::string_view kLogTarget = "kelmo_desktop_lib::db";

// Version 1: the tables of the first release. yjs_documents is dropped again by version 2.
constexpr std::string_view kSchemaV1 = R"sql(
CREATE TABLE IF NOT EXISTS local_user (
    id TEXT PRIMARY KEY,
    email TEXT NOT NULL,
    name TEXT NOT NULL,
    is_admin INTEGER NOT NULL DEFAULT 0,
    cached_at TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE TABLE IF NOT EXISTS workspaces (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    slug TEXT NOT NULL,
    owner_id TEXT NOT NULL,
    role TEXT NOT NULL,
    created_at TEXT NOT NULL DEFAULT '',
    updated_at TEXT NOT NULL DEFAULT '',
    cached_at TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE TABLE IF NOT EXISTS pages (
    id TEXT PRIMARY KEY,
    workspace_id TEXT NOT NULL,
    parent_id TEXT,
    title TEXT NOT NULL DEFAULT '',
    icon TEXT NOT NULL DEFAULT '',
    cover_image TEXT NOT NULL DEFAULT '',
    content TEXT,
    position REAL NOT NULL DEFAULT 0,
    page_type TEXT NOT NULL DEFAULT 'document',
    page_width TEXT NOT NULL DEFAULT 'lg',
    created_by TEXT NOT NULL,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    locked_by TEXT,
    locked_at TEXT,
    locked_by_name TEXT,
    cached_at TEXT NOT NULL DEFAULT (datetime('now')),
    dirty INTEGER NOT NULL DEFAULT 0
);

CREATE TABLE IF NOT EXISTS yjs_documents (
    page_id TEXT PRIMARY KEY,
    state BLOB,
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE TABLE IF NOT EXISTS databases (
    id TEXT PRIMARY KEY,
    workspace_id TEXT NOT NULL,
    page_id TEXT NOT NULL,
    title TEXT NOT NULL DEFAULT '',
    created_by TEXT NOT NULL,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    cached_at TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE TABLE IF NOT EXISTS database_properties (
    id TEXT PRIMARY KEY,
    database_id TEXT NOT NULL,
    name TEXT NOT NULL,
    type TEXT NOT NULL,
    config TEXT NOT NULL DEFAULT '{}',
    position REAL NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL,
    FOREIGN KEY (database_id) REFERENCES databases(id) ON DELETE CASCADE
);

CREATE TABLE IF NOT EXISTS database_rows (
    id TEXT PRIMARY KEY,
    database_id TEXT NOT NULL,
    cells TEXT NOT NULL DEFAULT '{}',
    position REAL NOT NULL DEFAULT 0,
    created_by TEXT NOT NULL,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    dirty INTEGER NOT NULL DEFAULT 0,
    FOREIGN KEY (database_id) REFERENCES databases(id) ON DELETE CASCADE
);

CREATE TABLE IF NOT EXISTS database_views (
    id TEXT PRIMARY KEY,
    database_id TEXT NOT NULL,
    name TEXT NOT NULL,
    type TEXT NOT NULL,
    config TEXT NOT NULL DEFAULT '{}',
    position REAL NOT NULL DEFAULT 0,
    created_by TEXT NOT NULL,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    FOREIGN KEY (database_id) REFERENCES databases(id) ON DELETE CASCADE
);

CREATE TABLE IF NOT EXISTS favorites (
    id TEXT PRIMARY KEY,
    user_id TEXT NOT NULL,
    page_id TEXT NOT NULL,
    position REAL NOT NULL DEFAULT 0,
    page_title TEXT NOT NULL DEFAULT '',
    page_icon TEXT NOT NULL DEFAULT '',
    page_type TEXT NOT NULL DEFAULT 'document',
    page_workspace_id TEXT NOT NULL,
    created_at TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS cached_files (
    id TEXT PRIMARY KEY,
    local_path TEXT NOT NULL,
    filename TEXT NOT NULL,
    content_type TEXT NOT NULL,
    size_bytes INTEGER NOT NULL,
    server_url TEXT NOT NULL DEFAULT '',
    cached_at TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE TABLE IF NOT EXISTS sync_queue (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    operation TEXT NOT NULL,
    entity_type TEXT NOT NULL,
    entity_id TEXT NOT NULL,
    payload TEXT NOT NULL,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    retries INTEGER NOT NULL DEFAULT 0,
    last_error TEXT
);

CREATE INDEX IF NOT EXISTS idx_pages_workspace ON pages(workspace_id);
CREATE INDEX IF NOT EXISTS idx_pages_parent ON pages(parent_id);
CREATE INDEX IF NOT EXISTS idx_db_rows_database ON database_rows(database_id);
CREATE INDEX IF NOT EXISTS idx_db_props_database ON database_properties(database_id);
CREATE INDEX IF NOT EXISTS idx_db_views_database ON database_views(database_id);
CREATE INDEX IF NOT EXISTS idx_sync_queue_created ON sync_queue(created_at);
CREATE INDEX IF NOT EXISTS idx_pages_dirty ON pages(dirty) WHERE dirty = 1;
CREATE INDEX IF NOT EXISTS idx_db_rows_dirty ON database_rows(dirty) WHERE dirty = 1;
)sql";

// Version 2: queue status and server timestamps. Page content is no longer replayed through the
// queue (the collaboration channel carries it), so queued page updates lose their content and
// those left with nothing to send are dropped. Payloads that are not JSON are left alone.
constexpr std::string_view kSchemaV2 = R"sql(
ALTER TABLE sync_queue ADD COLUMN status TEXT NOT NULL DEFAULT 'pending';
ALTER TABLE pages ADD COLUMN server_updated_at TEXT;
ALTER TABLE database_rows ADD COLUMN server_updated_at TEXT;
CREATE INDEX IF NOT EXISTS idx_sync_queue_status ON sync_queue(status);
DROP TABLE IF EXISTS yjs_documents;
UPDATE sync_queue SET payload = json_remove(payload, '$.content')
    WHERE operation = 'updatePage' AND json_valid(payload);
DELETE FROM sync_queue
    WHERE operation = 'updatePage' AND json_valid(payload) AND json(payload) = '{}';
)sql";

// Version 3: page-cache bookkeeping. Pages already cached are counted at once; their size is
// in bytes, so the text is measured as a blob.
constexpr std::string_view kSchemaV3 = R"sql(
ALTER TABLE pages ADD COLUMN content_bytes INTEGER NOT NULL DEFAULT 0;
ALTER TABLE pages ADD COLUMN yjs_state_bytes INTEGER NOT NULL DEFAULT 0;
ALTER TABLE pages ADD COLUMN db_bytes INTEGER NOT NULL DEFAULT 0;
ALTER TABLE pages ADD COLUMN has_collab_doc INTEGER NOT NULL DEFAULT 0;
ALTER TABLE pages ADD COLUMN cached_for TEXT;
ALTER TABLE pages ADD COLUMN last_viewed_at TEXT;
ALTER TABLE pages ADD COLUMN page_font TEXT NOT NULL DEFAULT 'default';
ALTER TABLE pages ADD COLUMN prefetch_attempts INTEGER NOT NULL DEFAULT 0;
ALTER TABLE pages ADD COLUMN prefetch_failed_at TEXT;
CREATE INDEX IF NOT EXISTS idx_pages_last_viewed_at ON pages(last_viewed_at);
UPDATE pages SET content_bytes = length(CAST(content AS BLOB)), cached_for = server_updated_at
    WHERE content IS NOT NULL;
ALTER TABLE cached_files ADD COLUMN last_accessed_at TEXT;
ALTER TABLE cached_files ADD COLUMN page_id TEXT;
UPDATE cached_files SET last_accessed_at = cached_at WHERE last_accessed_at IS NULL;
)sql";

// Version 4: a row can stand on its own page.
constexpr std::string_view kSchemaV4 = R"sql(
ALTER TABLE database_rows ADD COLUMN page_id TEXT;
)sql";

// Version 5: the page cache's total is read on every store. Summed from the table, it walks
// each cached page's content, which lies before the three counts in the row; this index holds
// just the counts, so the sum reads the index alone and costs the same however much is cached.
constexpr std::string_view kSchemaV5 = R"sql(
CREATE INDEX IF NOT EXISTS idx_pages_cached_bytes
    ON pages(content_bytes, yjs_state_bytes, db_bytes);
)sql";

// Version 6: the page cache's total is kept in a row of its own, so a store reads one row
// however much is cached (summing even the index above cost more with every page, and more
// again whenever another connection had just committed). The triggers add or take away exactly
// what a row adds to the sum, a row whose three counts add up to NULL adding nothing.
// A REPLACE removes the row it displaces without firing the delete trigger (recursive triggers
// are off), so the insert trigger takes away what the displaced row held: the before-insert
// trigger notes it in `replaced_bytes`. With recursive triggers on, the delete trigger takes it
// away instead and clears the note first, so the total is right either way. The index only
// served the sum and cost every write, so it goes.
constexpr std::string_view kSchemaV6 = R"sql(
CREATE TABLE page_cache_total (
    id INTEGER PRIMARY KEY CHECK (id = 0),
    bytes INTEGER NOT NULL,
    replaced_bytes INTEGER NOT NULL DEFAULT 0
);
INSERT INTO page_cache_total (id, bytes)
    SELECT 0, COALESCE(SUM(content_bytes + yjs_state_bytes + db_bytes), 0) FROM pages;
CREATE TRIGGER page_cache_total_before_insert BEFORE INSERT ON pages BEGIN
    UPDATE page_cache_total SET replaced_bytes = IFNULL(
        (SELECT content_bytes + yjs_state_bytes + db_bytes FROM pages WHERE id = NEW.id), 0);
END;
CREATE TRIGGER page_cache_total_insert AFTER INSERT ON pages BEGIN
    UPDATE page_cache_total
        SET bytes = bytes + IFNULL(NEW.content_bytes + NEW.yjs_state_bytes + NEW.db_bytes, 0)
                    - replaced_bytes,
            replaced_bytes = 0;
END;
CREATE TRIGGER page_cache_total_delete AFTER DELETE ON pages BEGIN
    UPDATE page_cache_total
        SET bytes = bytes - IFNULL(OLD.content_bytes + OLD.yjs_state_bytes + OLD.db_bytes, 0),
            replaced_bytes = 0;
END;
CREATE TRIGGER page_cache_total_update
    AFTER UPDATE OF content_bytes, yjs_state_bytes, db_bytes ON pages BEGIN
    UPDATE page_cache_total
        SET bytes = bytes + IFNULL(NEW.content_bytes + NEW.yjs_state_bytes + NEW.db_bytes, 0)
                    - IFNULL(OLD.content_bytes + OLD.yjs_state_bytes + OLD.db_bytes, 0);
END;
DROP INDEX IF EXISTS idx_pages_cached_bytes;
)sql";

// Version 7: the eviction lists its candidates from this index alone. Read from the table, the
// three counts lie after each page's content, so every listing walked every cached page's
// content through the memory map and made most of the file resident at once. `dirty` is a
// column too, although the index holds only clean pages: without it the planner goes back to
// the table to check the condition.
constexpr std::string_view kSchemaV7 = R"sql(
CREATE INDEX IF NOT EXISTS idx_pages_eviction
    ON pages(last_viewed_at, updated_at, id, content_bytes, yjs_state_bytes, db_bytes, dirty)
    WHERE dirty = 0;
)sql";

// Script 6's table and the four triggers that keep it: the total is right only with all five.
constexpr std::string_view kPageCacheTotalObjects = R"sql(
SELECT COUNT(*) FROM sqlite_master
    WHERE (type = 'table' AND name = 'page_cache_total')
       OR (type = 'trigger' AND tbl_name = 'pages'
           AND name IN ('page_cache_total_before_insert', 'page_cache_total_insert',
                        'page_cache_total_delete', 'page_cache_total_update'))
)sql";
constexpr std::int64_t kPageCacheTotalObjectCount = 5;
constexpr std::int64_t kPageCacheTotalVersion = 6;

// Set inside each script's transaction, so a failed script leaves the version where it was.
constexpr std::array<std::string_view, SCHEMA_VERSION> kSetVersion = {
    "PRAGMA user_version=1", "PRAGMA user_version=2", "PRAGMA user_version=3",
    "PRAGMA user_version=4", "PRAGMA user_version=5", "PRAGMA user_version=6",
    "PRAGMA user_version=7"};

}  // namespace

const std::array<std::string_view, SCHEMA_VERSION> MIGRATIONS = {
    kSchemaV1, kSchemaV2, kSchemaV3, kSchemaV4, kSchemaV5, kSchemaV6, kSchemaV7};

Result<std::int64_t> read_schema_version(Connection& conn) {
  return conn.query_row("PRAGMA user_version", {}, first_column<std::int64_t>);
}

Status apply_migrations(Connection& conn) {
  // The version only ever grows, so a file already current needs no lock: most starts end here
  // without waiting for another program's writes.
  auto seen = read_schema_version(conn);
  if (!seen) return std::unexpected(seen.error());
  if (*seen >= SCHEMA_VERSION) return {};
  // What the connection found of the schema's additions no longer holds.
  conn.remember_additions(std::nullopt);
  // Several programs may start on one folder at once. Each script runs under the write lock and
  // the version is read again under that lock, so a script another program applied meanwhile is
  // never run twice and no program writes a version lower than the file already has.
  for (;;) {
    auto tx = Transaction::begin(conn, TransactionKind::Immediate);
    if (!tx) return std::unexpected(tx.error());
    auto version = read_schema_version(conn);
    if (!version) return std::unexpected(version.error());
    if (*version >= SCHEMA_VERSION) return {};
    const std::int64_t k = std::max<std::int64_t>(*version, 0) + 1;
    const auto index = static_cast<std::size_t>(k - 1);
    if (auto ran = conn.execute_batch(MIGRATIONS[index]); !ran) return ran;
    if (auto set = conn.execute_batch(kSetVersion[index]); !set) return set;
    if (auto committed = tx->commit(); !committed) return committed;
    LOG_INFO("db: applied schema migration v{}", k);
  }
}

Result<SchemaAdditions> schema_additions(Connection& conn) {
  if (const auto& known = conn.known_additions()) return *known;
  auto version = read_schema_version(conn);
  if (!version) return std::unexpected(version.error());
  SchemaAdditions found;
  if (*version >= kPageCacheTotalVersion && *version <= SCHEMA_VERSION) {
    auto objects = conn.query_row(kPageCacheTotalObjects, {}, first_column<std::int64_t>);
    if (!objects) return std::unexpected(objects.error());
    found.page_cache_total = *objects == kPageCacheTotalObjectCount;
  }
  conn.remember_additions(found);
  return found;
}

}  // namespace kelmo::db
