// Rows of `pages` and the records they become: the column lists of page reads, the writes of
// pages received from the service (whole or as summaries), the read of one page by id, and the
// mappers from a result row to each answer record of the page commands.
//
// Every function works on the caller's connection and opens no transaction of its own, so it
// runs inside the caller's transaction when there is one. Errors are SQLite's texts, unchanged,
// or the row reader's conversion texts (db/connection.h).
//
// Thread-safety: as the connection's (one thread at a time).
#pragma once

#include <string>
#include <string_view>

#include "db/connection.h"
#include "records/page_records.h"
#include "support/result.h"

namespace kelmo::pages {

// The store of a page with its content, as cache_page writes it (the bench's floor runs it too).
// ?1..?17 are the record's fields up to locked_by_name, ?18 content_bytes, ?19 cached_for and
// ?20 has_collab_doc; server_updated_at takes the record's updated_at (?14). The WHERE of the
// update keeps a row with local edits out of reach of service data.
inline constexpr std::string_view UPSERT_PAGE_SQL =
    "INSERT INTO pages (id, workspace_id, parent_id, title, icon, cover_image, content,\n"
    "                   position, page_type, page_width, page_font, created_by, created_at,\n"
    "                   updated_at, locked_by, locked_at, locked_by_name, dirty,\n"
    "                   server_updated_at, content_bytes, cached_for, has_collab_doc)\n"
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, 0,\n"
    "        ?14, ?18, ?19, ?20)\n"
    "ON CONFLICT(id) DO UPDATE SET\n"
    "    workspace_id = excluded.workspace_id,\n"
    "    parent_id = excluded.parent_id,\n"
    "    title = excluded.title,\n"
    "    icon = excluded.icon,\n"
    "    cover_image = excluded.cover_image,\n"
    "    content = excluded.content,\n"
    "    position = excluded.position,\n"
    "    page_type = excluded.page_type,\n"
    "    page_width = excluded.page_width,\n"
    "    page_font = excluded.page_font,\n"
    "    created_by = excluded.created_by,\n"
    "    created_at = excluded.created_at,\n"
    "    updated_at = excluded.updated_at,\n"
    "    locked_by = excluded.locked_by,\n"
    "    locked_at = excluded.locked_at,\n"
    "    locked_by_name = excluded.locked_by_name,\n"
    "    dirty = 0,\n"
    "    server_updated_at = excluded.server_updated_at,\n"
    "    content_bytes = excluded.content_bytes,\n"
    "    cached_for = excluded.cached_for,\n"
    "    has_collab_doc = excluded.has_collab_doc,\n"
    "    cached_at = datetime('now')\n"
    "WHERE pages.dirty = 0";

// The columns of a full page read, in the field order of PageRecord.
inline constexpr std::string_view PAGE_COLUMNS =
    "id, workspace_id, parent_id, title, icon, cover_image,\n"
    "                         content, position, page_type, page_width, page_font, created_by,\n"
    "                         created_at, updated_at, locked_by, locked_at, locked_by_name,\n"
    "                         has_collab_doc";

// The columns of a page-summary read, in the field order of PageSummaryRecord.
inline constexpr std::string_view SUMMARY_COLUMNS =
    "id, workspace_id, parent_id, title, icon, cover_image,\n"
    "                                 position, page_type, page_width, page_font, created_by,\n"
    "                                 created_at, updated_at, locked_by, locked_at, "
    "locked_by_name,\n"
    "                                 content_bytes, has_collab_doc";

// The stored form of page content: compact JSON text, object keys in ascending byte order.
// Its length in bytes is the page's `content_bytes`.
std::string content_text(const records::json& content);

// The writers of pages received from the service, one per record that carries a page. Each
// prepares its statement once, so that a refresh of many pages prepares it once, and each
// leaves a row with local edits (dirty = 1) exactly as it is, which is no error.
//
// PageWriter writes a whole page: a new id is inserted clean; an existing clean row is
// overwritten (its content, `content_bytes` and `cached_for` too, `cached_at` set to now),
// keeping its view, size reports and prefetch columns.
//
// PageSummaryWriter writes a page without its content: a new id is inserted clean with no
// content; an existing clean row keeps its content, which stays known to be current
// (`cached_for`) only while `cached_for` still names the summary's `updated_at`.
template <class Record>
class PageUpsert {
 public:
  static Result<PageUpsert> prepare(db::Connection& conn);
  Status write(const Record& page);

 private:
  explicit PageUpsert(db::Statement statement) : statement_(std::move(statement)) {}
  db::Statement statement_;
};
using PageWriter = PageUpsert<records::PageRecord>;
using PageSummaryWriter = PageUpsert<records::PageSummaryRecord>;

// One page written as PageWriter does.
Status upsert_page_record(db::Connection& conn, const records::PageRecord& page);

// The page with that id; "Query returned no rows" when it is not cached.
Result<records::PageRecord> load_page_record(db::Connection& conn, const std::string& page_id);

// The statements of the page reads, with the column lists in place.
const std::string& load_page_sql();                 // one page by id (?1)
const std::string& workspace_pages_sql();           // a workspace's pages (?1), by position
const std::string& workspace_page_summaries_sql();  // the same, without content

// A row of a select over PAGE_COLUMNS. Content that is NULL or not valid JSON reads as {}.
Result<records::PageRecord> row_to_page_record(const db::Row& row);
// A row of a select over SUMMARY_COLUMNS.
Result<records::PageSummaryRecord> row_to_page_summary(const db::Row& row);
// A row of the title search: id, workspace_id, title, icon, page_type, parent title or NULL.
Result<records::SearchHit> row_to_search_hit(const db::Row& row);
// A row of the prefetch read: the eleven columns of PrefetchCandidate, in its field order.
Result<records::PrefetchCandidate> row_to_prefetch_candidate(const db::Row& row);

}  // namespace kelmo::pages
