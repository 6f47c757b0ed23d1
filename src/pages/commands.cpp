/*
 * Keeps the local `pages` table in step with the service and with offline edits. Pages that arrive
 * from the service are written first and the cache budget is enforced afterwards, on a separate
 * connection; reads map rows straight into records. Local edits go through sync::run_local_edit,
 * which takes a callback that changes the row and returns the queue entry and, where a record is
 * the answer, a second one that loads it. The `dirty` column ties these paths together: local
 * edits set it, and both the refresh's delete and the eviction pass over rows that have it.
 */
#include "pages/commands.h"

#include <utility>

#include "db/table_kit.h"
#include "db/transaction.h"
#include "log/log.h"
#include "pages/page_cache.h"
#include "pages/page_store.h"
#include "records/timestamp.h"
#include "support/lowercase.h"
#include "sync/local_edit.h"

namespace kelmo::pages {

namespace {

constexpr std::string_view kLogTarget = "kelmo_desktop_lib::commands::pages";

using records::json;
using records::PageRecord;
using records::PageSummaryRecord;
using sync::QueueEntry;
using sync::SyncOperation;

// Without the `dirty = 0` condition a refresh would throw away a page created or edited offline
// that the service's list does not name yet.
constexpr std::string_view DELETE_CLEAN_PAGES_SQL =
    "DELETE FROM pages WHERE workspace_id = ?1 AND dirty = 0";
constexpr std::string_view NOT_IN_LISTED_SQL = "\n             AND id NOT IN (";

// Only pages of type 'row' get a parent title; for the others, and for a row whose parent is not
// in the table, that column is NULL. ESCAPE names the backslash that title_pattern puts before
// literal wildcards. The limit applies after the sort, so a broad query gives the first 50 titles.
constexpr std::string_view SEARCH_SQL =
    "SELECT p.id, p.workspace_id, p.title, p.icon, p.page_type,\n"
    "                CASE WHEN p.page_type = 'row'\n"
    "                     THEN (SELECT parent.title FROM pages parent WHERE parent.id = "
    "p.parent_id)\n"
    "                END\n"
    "         FROM pages p\n"
    "         WHERE p.workspace_id = ?1 AND LOWER(p.title) LIKE ?2 ESCAPE '\\'\n"
    "         ORDER BY p.title ASC\n"
    "         LIMIT 50";

// `content IS NOT NULL` gives 0 or 1, so the caller learns whether content is cached without
// receiving the content itself.
constexpr std::string_view PREFETCH_CANDIDATES_SQL =
    "SELECT id, content IS NOT NULL, content_bytes, yjs_state_bytes, db_bytes,\n"
    "                    cached_for, last_viewed_at, page_type, dirty,\n"
    "                    prefetch_attempts, prefetch_failed_at\n"
    "             FROM pages WHERE workspace_id = ?1";

// COUNT(content) skips NULLs and so counts only pages that have content. There is no workspace
// filter, which matches the budget's total. The order of the two counts must stay as
// get_page_cache_stats reads them: all pages, then cached ones.
constexpr std::string_view PAGE_COUNTS_SQL = "SELECT COUNT(*), COUNT(content) FROM pages";

// The eviction sorts by this column. SQLite's datetime('now') is UTC text in whole seconds, so
// pages viewed within the same second tie and are then ordered by updated_at.
constexpr std::string_view MARK_VIEWED_SQL =
    "UPDATE pages SET last_viewed_at = datetime('now') WHERE id = ?1";
constexpr std::string_view RECORD_YJS_BYTES_SQL =
    "UPDATE pages SET yjs_state_bytes = ?2 WHERE id = ?1";
constexpr std::string_view RECORD_DB_BYTES_SQL = "UPDATE pages SET db_bytes = ?2 WHERE id = ?1";
// The count is raised inside the statement, not read and written back, so overlapping failures are
// each counted.
constexpr std::string_view RECORD_PREFETCH_FAILURE_SQL =
    "UPDATE pages SET prefetch_attempts = prefetch_attempts + 1,\n"
    "                 prefetch_failed_at = datetime('now')\n"
    "         WHERE id = ?1";

// REPLACE drops an existing row with the same id, so columns not listed here, server_updated_at
// among them, fall back to their defaults. ?7 is bound once and used for created_at, updated_at
// and last_viewed_at, which makes the three equal. `dirty` starts at 1, which shields the new page
// from the refresh's delete and from the eviction.
constexpr std::string_view INSERT_LOCAL_PAGE_SQL =
    "INSERT OR REPLACE INTO pages (id, workspace_id, parent_id, title, icon, cover_image,\n"
    "                              content, position, page_type, page_width, created_by,\n"
    "                              created_at, updated_at, dirty, last_viewed_at)\n"
    "         VALUES (?1, ?2, ?3, ?4, ?5, '', NULL, 0, 'document', 'lg', ?6, ?7, ?7, 1, ?7)";
constexpr std::string_view SERVER_UPDATED_AT_SQL =
    "SELECT server_updated_at FROM pages WHERE id = ?1";

// Runs the eviction after a store, sparing the page on screen. Called once the store's own
// connection is back in the pool: the eviction checks out its own.
std::vector<std::string> evict_after_store(db::DbPool& pool, ActivePageState& active) {
  // active_page_id returns a copy, so the lock on the active page is not held while the eviction
  // works on the database.
  return pages::evict_page_cache_if_needed(pool, pages::active_page_id(active));
}

// The refresh of a workspace's list, in one transaction: its clean pages that the list does not
// name go, then each record is written with a Writer (pages::PageWriter or PageSummaryWriter)
// in list order. The delete binds the workspace id and every listed id, so a list of
// MAX_BOUND_VARIABLES ids or more fails it ("too many SQL variables") and nothing changes.
template <class Writer, class Record>
Status refresh_workspace(db::Connection& conn, const std::string& workspace_id,
                         const std::vector<Record>& records) {
  // Prepared ahead of the transaction, so a failure here returns before any page has been deleted.
  auto writer = Writer::prepare(conn);
  if (!writer) return std::unexpected(std::move(writer.error()));
  std::string delete_sql(DELETE_CLEAN_PAGES_SQL);
  std::vector<db::Param> params;
  // One slot more than there are records: the workspace id is ?1 and the listed ids follow, so
  // three records bind four values.
  params.reserve(records.size() + 1);
  params.emplace_back(workspace_id);
  // With an empty list the delete stays unrestricted and removes every clean page of the
  // workspace. With the list [a, b] and a table that holds clean a, clean c and dirty d, only c is
  // deleted; the loop below then writes a and b, and d stays.
  if (!records.empty()) {
    delete_sql += NOT_IN_LISTED_SQL;
    delete_sql += db::placeholders(records.size());
    delete_sql += ')';
    for (const auto& record : records) params.emplace_back(record.id);
  }
  // The delete and the writes share one transaction, so other connections do not see the workspace
  // with its old pages gone and the new ones still to come. An error returned from the callback,
  // also from a write halfway through the list, fails the refresh as a whole.
  return db::with_transaction(conn, [&](db::Connection& tx) -> Status {
    if (auto deleted = tx.execute(delete_sql, params); !deleted) {
      return std::unexpected(std::move(deleted.error()));
    }
    for (const auto& record : records) {
      if (auto written = writer->write(record); !written) return written;
    }
    return {};
  });
}

// The LIKE pattern that finds `query` as a literal piece of a lower-cased title.
Result<std::string> title_pattern(const std::string& query) {
  // The query is lower-cased because SEARCH_SQL compares it with LOWER(p.title); an error from the
  // conversion goes back to the caller.
  auto lowered = to_lower_full(query);
  if (!lowered) return lowered;
  std::string pattern = "%";
  pattern.reserve(lowered->size() + 2);
  for (char c : *lowered) {
    // Unescaped, '%' would match any run of characters and '_' any single one; the backslash needs
    // it too, being the escape character itself. The query `50%_Off` becomes `%50\%\_off%`. An
    // empty query becomes `%%`, which matches every title that is not NULL.
    if (c == '\\' || c == '%' || c == '_') pattern += '\\';
    pattern += c;
  }
  pattern += '%';
  return pattern;
}

Status record_page_bytes(db::DbPool& pool, std::string_view sql, const std::string& page_id,
                         std::int64_t bytes) {
  // A negative count would lower the budget's total and hide bytes that other pages really use.
  // Zero is accepted.
  if (bytes < 0) return fail("bytes must not be negative");
  return db::execute(pool, sql, {page_id, bytes});
}

// The updatePage payload: every field the patch gives except content, which never goes into
// the queue.
json update_payload(const records::PagePatch& patch) {
  json payload = json::object();
  // The tests ask whether a field was given, not whether it holds something: a title set to the
  // empty string is still sent.
  if (patch.title) payload["title"] = *patch.title;
  if (patch.icon) payload["icon"] = *patch.icon;
  if (patch.cover_image) payload["cover_image"] = *patch.cover_image;
  if (patch.position) payload["position"] = *patch.position;
  if (patch.page_width) payload["page_width"] = *patch.page_width;
  if (patch.parent_id) payload["parent_id"] = *patch.parent_id;
  // Copied as given, so a false is sent as well, although update_page_locally changes the parent
  // only for true.
  if (patch.clear_parent) payload["clear_parent"] = *patch.clear_parent;
  return payload;
}

}  // namespace

Result<std::vector<std::string>> cache_page(db::DbPool& db, ActivePageState& active,
                                            const PageRecord& page) {
  auto written = db.with_connection(
      [&](db::Connection& conn) { return pages::upsert_page_record(conn, page); });
  if (!written) return std::unexpected(std::move(written.error()));
  // The page just stored has no exemption of its own: unless it is the active one, its id can be
  // among those returned. An eviction that fails is logged and gives an empty list, so the store
  // still counts as a success.
  return evict_after_store(db, active);
}

Result<std::vector<std::string>> cache_pages(db::DbPool& db, ActivePageState& active,
                                             const std::string& workspace_id,
                                             const std::vector<PageRecord>& pages) {
  auto refreshed = db.with_connection([&](db::Connection& conn) {
    // `workspace_id` only bounds the delete; the records are written as they stand, without a
    // check that they belong to that workspace.
    return refresh_workspace<pages::PageWriter>(conn, workspace_id, pages);
  });
  if (!refreshed) return std::unexpected(std::move(refreshed.error()));
  return evict_after_store(db, active);
}

Status cache_page_meta(db::DbPool& db, const std::string& workspace_id,
                       const std::vector<PageSummaryRecord>& summaries) {
  return db.with_connection([&](db::Connection& conn) {
    return refresh_workspace<pages::PageSummaryWriter>(conn, workspace_id, summaries);
  });
}

Result<PageRecord> get_cached_page(db::DbPool& db, const std::string& page_id) {
  return db.with_connection(
      [&](db::Connection& conn) { return pages::load_page_record(conn, page_id); });
}

Result<std::vector<PageRecord>> get_cached_pages(db::DbPool& db, const std::string& workspace_id) {
  return db.with_connection([&](db::Connection& conn) {
    return conn.query_all(pages::workspace_pages_sql(), {workspace_id}, pages::row_to_page_record);
  });
}

Result<std::vector<PageSummaryRecord>> get_cached_page_summaries(db::DbPool& db,
                                                                 const std::string& workspace_id) {
  return db.with_connection([&](db::Connection& conn) {
    return conn.query_all(pages::workspace_page_summaries_sql(), {workspace_id},
                          pages::row_to_page_summary);
  });
}

Result<std::vector<records::SearchHit>> search_cached_pages(db::DbPool& db,
                                                            const std::string& workspace_id,
                                                            const std::string& query) {
  return db.with_connection([&](db::Connection& conn) -> Result<std::vector<records::SearchHit>> {
    // Built before the query runs, so a text that cannot be lower-cased fails the search instead
    // of returning no hits.
    auto pattern = title_pattern(query);
    if (!pattern) return std::unexpected(std::move(pattern.error()));
    return conn.query_all(SEARCH_SQL, {workspace_id, *pattern}, pages::row_to_search_hit);
  });
}

Result<std::vector<records::PrefetchCandidate>> get_prefetch_candidates(
    db::DbPool& db, const std::string& workspace_id) {
  return db.with_connection([&](db::Connection& conn) {
    return conn.query_all(PREFETCH_CANDIDATES_SQL, {workspace_id},
                          pages::row_to_prefetch_candidate);
  });
}

Status record_prefetch_failure(db::DbPool& db, const std::string& page_id,
                               const std::string& error) {
  // The warning below is written only once the failure is recorded; the error text goes to the log
  // and not into the table.
  if (auto recorded = db::execute(db, RECORD_PREFETCH_FAILURE_SQL, {page_id}); !recorded) {
    return recorded;
  }
  LOG_WARN("page_cache: prefetch of {} failed: {}", page_id, error);
  return {};
}

Status mark_page_viewed(db::DbPool& db, ActivePageState& active, const std::string& page_id) {
  if (page_id.empty()) return fail("page_id is required");
  if (auto marked = db::execute(db, MARK_VIEWED_SQL, {page_id}); !marked) return marked;
  // The row is marked before the active id changes, so when the lock cannot be taken the call
  // fails with the new view time already stored.
  const bool set =
      active.page_id.try_with_lock([&](std::optional<std::string>& id) { id = page_id; });
  if (!set) return fail("poisoned lock: another task failed inside");
  return {};
}

Status record_yjs_state_bytes(db::DbPool& db, const std::string& page_id, std::int64_t bytes) {
  return record_page_bytes(db, RECORD_YJS_BYTES_SQL, page_id, bytes);
}

Status record_db_bytes(db::DbPool& db, const std::string& page_id, std::int64_t bytes) {
  return record_page_bytes(db, RECORD_DB_BYTES_SQL, page_id, bytes);
}

Result<std::int64_t> get_page_cache_headroom(db::DbPool& db) {
  auto total = db.with_connection(pages::total_cached_bytes);
  if (!total) return total;
  // Recording byte counts runs no eviction, so the total can stand above the maximum; the headroom
  // is then 0 and not negative. A total of 52,000,000 leaves 428,800 bytes, one of 60,000,000
  // leaves 0.
  return *total <= pages::MAX_PAGE_CACHE_BYTES ? pages::MAX_PAGE_CACHE_BYTES - *total
                                               : std::int64_t{0};
}

Result<std::vector<std::string>> evict_page_cache(db::DbPool& db, ActivePageState& active) {
  return evict_after_store(db, active);
}

Result<records::PageCacheStats> get_page_cache_stats(db::DbPool& db) {
  return db.with_connection([](db::Connection& conn) -> Result<records::PageCacheStats> {
    auto total = pages::total_cached_bytes(conn);
    if (!total) return std::unexpected(std::move(total.error()));
    return conn.query_row(
        PAGE_COUNTS_SQL, {}, [&](const db::Row& row) -> Result<records::PageCacheStats> {
          // The two zeros only hold the places of the counts that read_into fills in from the row.
          records::PageCacheStats stats{*total, pages::MAX_PAGE_CACHE_BYTES, 0, 0};
          auto read = row.read_into(&stats.page_count, &stats.cached_count);
          if (!read) return std::unexpected(std::move(read.error()));
          return stats;
        });
  });
}

Result<PageRecord> create_page_locally(db::DbPool& db, const std::string& page_id,
                                       const std::string& workspace_id, const std::string& title,
                                       const std::string& icon,
                                       const std::optional<std::string>& parent_id,
                                       const std::string& created_by) {
  // Taken once, before the edit, so every time column of the new row carries the same instant.
  const std::string now = records::now_rfc3339_utc();
  return sync::run_local_edit(
      db,
      [&](db::Connection& conn) -> Result<QueueEntry> {
        auto inserted = conn.execute(INSERT_LOCAL_PAGE_SQL, {page_id, workspace_id, parent_id,
                                                             title, icon, created_by, now});
        if (!inserted) return std::unexpected(std::move(inserted.error()));
        // `parent_id` is always present, as null for a page at the top level, whereas an update
        // leaves out the fields it does not touch.
        json payload = {{"workspace_id", workspace_id},
                        {"title", title},
                        {"icon", icon},
                        {"parent_id", parent_id ? json(*parent_id) : json(nullptr)}};
        return QueueEntry{SyncOperation::CreatePage, page_id, std::move(payload)};
      },
      [&](db::Connection& conn) { return pages::load_page_record(conn, page_id); });
}

Result<PageRecord> update_page_locally(db::DbPool& db, const std::string& page_id,
                                       const records::PagePatch& params) {
  const std::string now = records::now_rfc3339_utc();
  return sync::run_local_edit(
      db,
      [&](db::Connection& conn) -> Result<std::optional<QueueEntry>> {
        db::PatchUpdate update("pages");
        // Declared outside the `if` so that the text is still alive when the update is executed
        // further down.
        std::string content;
        if (params.title) update.set("title = ?", *params.title);
        if (params.icon) update.set("icon = ?", *params.icon);
        if (params.cover_image) update.set("cover_image = ?", *params.cover_image);
        if (params.content) {
          content = pages::content_text(*params.content);
          // Has to change together with `content`, because the budget adds up this column and
          // never measures the text. size() counts bytes, not characters.
          update.set("content_bytes = ?", static_cast<std::int64_t>(content.size()));
          update.set("content = ?", content);
        }
        if (params.position) update.set("position = ?", *params.position);
        if (params.page_width) update.set("page_width = ?", *params.page_width);
        if (params.parent_id) update.set("parent_id = ?", *params.parent_id);
        // Given after parent_id, so that both together leave the page without a parent.
        if (params.clear_parent.value_or(false)) update.assign("parent_id = NULL");
        // Set for every patch, even an empty one, so the page is marked as locally edited whether
        // or not an entry is queued below.
        update.set("updated_at = ?", now).assign("dirty = 1");
        if (auto updated = update.execute(conn, "id = ?", {page_id}); !updated) {
          return std::unexpected(std::move(updated.error()));
        }

        json payload = update_payload(params);
        // A patch that gives only content changes the row but queues nothing. This test has to
        // come before base_updated_at is added, since that key alone would make the payload
        // non-empty.
        if (payload.empty()) return std::optional<QueueEntry>();
        // The service's version the edit was made against, when the page came from it. Unlike
        // the row edit's, a failed read of it leaves the key out instead of failing the edit:
        // the service then takes the edit unchecked, as it does for a page created offline.
        auto base = db::query_value<std::string>(conn, SERVER_UPDATED_AT_SQL, {page_id});
        // Two layers are checked: `base` says whether the read succeeded, `*base` whether it found
        // a value. A title change to a page from the service thus queues `title` and
        // `base_updated_at`.
        if (base && *base) payload["base_updated_at"] = **base;
        return std::optional<QueueEntry>(
            QueueEntry{SyncOperation::UpdatePage, page_id, std::move(payload)});
      },
      [&](db::Connection& conn) { return pages::load_page_record(conn, page_id); });
}

Status delete_page_locally(db::DbPool& db, const std::string& page_id) {
  // There is no callback to load a record, as the caller gets only a status back.
  return sync::run_local_edit(db, [&](db::Connection& conn) {
    return sync::delete_locally(conn, {SyncOperation::DeletePage, page_id});
  });
}

}  // namespace kelmo::pages
