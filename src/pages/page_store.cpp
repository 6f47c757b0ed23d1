#include "pages/page_store.h"

#include <fmt/format.h>

#include <optional>
#include <utility>

#include "support/json_depth.h"
#include "support/json_text.h"

namespace kelmo::pages {

namespace {

using records::json;
using records::PageRecord;

// ?1..?17 are the record's fields up to locked_by_name, ?18 content_bytes, ?19 cached_for and
// ?20 has_collab_doc; server_updated_at takes the record's updated_at (?14). The WHERE of the
// update keeps a row with local edits out of reach of service data.
constexpr std::string_view UPSERT_PAGE_SQL =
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

// Reads column `index` into `out`; false (with `error` set) when the column does not convert.
template <class T>
bool read_into(const db::Row& row, int index, T& out, Error& error) {
  auto value = row.template get<T>(index);
  if (!value) {
    error = std::move(value.error());
    return false;
  }
  out = std::move(*value);
  return true;
}

}  // namespace

std::string content_text(const json& content) { return to_json_text(content); }

Result<PageWriter> PageWriter::prepare(db::Connection& conn) {
  auto statement = conn.prepare(UPSERT_PAGE_SQL);
  if (!statement) return std::unexpected(std::move(statement.error()));
  return PageWriter(std::move(*statement));
}

Status PageWriter::write(const PageRecord& page) {
  std::optional<std::string> content;
  std::optional<std::string> cached_for;
  std::int64_t content_bytes = 0;
  if (page.content) {
    content = content_text(*page.content);
    content_bytes = static_cast<std::int64_t>(content->size());
    cached_for = page.updated_at;
  }
  statement_.reset();
  auto bound = statement_.bind_all({page.id,         page.workspace_id,   page.parent_id,
                                    page.title,      page.icon,           page.cover_image,
                                    content,         page.position,       page.page_type,
                                    page.page_width, page.page_font,      page.created_by,
                                    page.created_at, page.updated_at,     page.locked_by,
                                    page.locked_at,  page.locked_by_name, content_bytes,
                                    cached_for,      page.has_collab_doc});
  if (!bound) return bound;
  auto stepped = statement_.step();
  if (!stepped) return std::unexpected(std::move(stepped.error()));
  return {};
}

Status upsert_page_record(db::Connection& conn, const PageRecord& page) {
  auto writer = PageWriter::prepare(conn);
  if (!writer) return std::unexpected(std::move(writer.error()));
  return writer->write(page);
}

const std::string& load_page_sql() {
  static const std::string sql = fmt::format("SELECT {} FROM pages WHERE id = ?1", PAGE_COLUMNS);
  return sql;
}

const std::string& workspace_pages_sql() {
  static const std::string sql = fmt::format(
      "SELECT {} FROM pages WHERE workspace_id = ?1\n             ORDER BY position ASC",
      PAGE_COLUMNS);
  return sql;
}

const std::string& workspace_page_summaries_sql() {
  static const std::string sql = fmt::format(
      "SELECT {} FROM pages WHERE workspace_id = ?1\n             ORDER BY position ASC",
      SUMMARY_COLUMNS);
  return sql;
}

Result<PageRecord> load_page_record(db::Connection& conn, const std::string& page_id) {
  return conn.query_row(load_page_sql(), {page_id}, row_to_page_record);
}

Result<PageRecord> row_to_page_record(const db::Row& row) {
  PageRecord page;
  std::optional<std::string> content;
  Error error;
  const bool ok =
      read_into(row, 0, page.id, error) && read_into(row, 1, page.workspace_id, error) &&
      read_into(row, 2, page.parent_id, error) && read_into(row, 3, page.title, error) &&
      read_into(row, 4, page.icon, error) && read_into(row, 5, page.cover_image, error) &&
      read_into(row, 6, content, error) && read_into(row, 7, page.position, error) &&
      read_into(row, 8, page.page_type, error) && read_into(row, 9, page.page_width, error) &&
      read_into(row, 10, page.page_font, error) && read_into(row, 11, page.created_by, error) &&
      read_into(row, 12, page.created_at, error) && read_into(row, 13, page.updated_at, error) &&
      read_into(row, 14, page.locked_by, error) && read_into(row, 15, page.locked_at, error) &&
      read_into(row, 16, page.locked_by_name, error) &&
      read_into(row, 17, page.has_collab_doc, error);
  if (!ok) return std::unexpected(std::move(error));
  page.content = content ? parse_json_or_empty_object(*content) : json::object();
  return page;
}

Result<records::PageSummaryRecord> row_to_page_summary(const db::Row& row) {
  records::PageSummaryRecord page;
  Error error;
  const bool ok =
      read_into(row, 0, page.id, error) && read_into(row, 1, page.workspace_id, error) &&
      read_into(row, 2, page.parent_id, error) && read_into(row, 3, page.title, error) &&
      read_into(row, 4, page.icon, error) && read_into(row, 5, page.cover_image, error) &&
      read_into(row, 6, page.position, error) && read_into(row, 7, page.page_type, error) &&
      read_into(row, 8, page.page_width, error) && read_into(row, 9, page.page_font, error) &&
      read_into(row, 10, page.created_by, error) && read_into(row, 11, page.created_at, error) &&
      read_into(row, 12, page.updated_at, error) && read_into(row, 13, page.locked_by, error) &&
      read_into(row, 14, page.locked_at, error) && read_into(row, 15, page.locked_by_name, error) &&
      read_into(row, 16, page.content_bytes, error) &&
      read_into(row, 17, page.has_collab_doc, error);
  if (!ok) return std::unexpected(std::move(error));
  return page;
}

Result<records::SearchHit> row_to_search_hit(const db::Row& row) {
  records::SearchHit hit;
  Error error;
  const bool ok = read_into(row, 0, hit.id, error) && read_into(row, 1, hit.workspace_id, error) &&
                  read_into(row, 2, hit.title, error) && read_into(row, 3, hit.icon, error) &&
                  read_into(row, 4, hit.page_type, error) &&
                  read_into(row, 5, hit.parent_title, error);
  if (!ok) return std::unexpected(std::move(error));
  return hit;
}

Result<records::PrefetchCandidate> row_to_prefetch_candidate(const db::Row& row) {
  records::PrefetchCandidate candidate;
  Error error;
  const bool ok =
      read_into(row, 0, candidate.id, error) && read_into(row, 1, candidate.has_content, error) &&
      read_into(row, 2, candidate.content_bytes, error) &&
      read_into(row, 3, candidate.yjs_state_bytes, error) &&
      read_into(row, 4, candidate.db_bytes, error) &&
      read_into(row, 5, candidate.cached_for, error) &&
      read_into(row, 6, candidate.last_viewed_at, error) &&
      read_into(row, 7, candidate.page_type, error) && read_into(row, 8, candidate.dirty, error) &&
      read_into(row, 9, candidate.prefetch_attempts, error) &&
      read_into(row, 10, candidate.prefetch_failed_at, error);
  if (!ok) return std::unexpected(std::move(error));
  return candidate;
}

}  // namespace kelmo::pages
