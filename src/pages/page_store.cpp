/*
 * Turns page records into rows of `pages` and rows back into records. On the write side,
 * PageUpsert prepares one of two upsert statements chosen by record type, and each write resets,
 * binds and steps that same statement. On the read side, the SELECT texts are built once from the
 * shared column lists, and the row mappers fill records strictly by column position. So a column
 * list, its mapper and the bind order of the matching write have to change together. Errors travel
 * up as Result or Status values, and nothing here retries them.
 */
#include "pages/page_store.h"

#include <fmt/format.h>

#include <optional>
#include <utility>

#include "json/read.h"
#include "json/write.h"
#include "support/utf8.h"

namespace kelmo::pages {

namespace {

using records::json;
using records::PageRecord;

// ?1..?6 id to cover_image, ?7..?16 position to locked_by_name, ?17 has_collab_doc. Content
// stays as it is on an existing row; it is only known to be current while `cached_for` still
// names the page's `updated_at`.
constexpr std::string_view UPSERT_PAGE_META_SQL =
    "INSERT INTO pages (id, workspace_id, parent_id, title, icon, cover_image, content,\n"
    "                   position, page_type, page_width, page_font, created_by, created_at,\n"
    "                   updated_at, locked_by, locked_at, locked_by_name, dirty,\n"
    "                   server_updated_at, content_bytes, has_collab_doc)\n"
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, NULL, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, 0,\n"
    "        ?13, 0, ?17)\n"
    "ON CONFLICT(id) DO UPDATE SET\n"
    "    workspace_id = excluded.workspace_id,\n"
    "    parent_id = excluded.parent_id,\n"
    "    title = excluded.title,\n"
    "    icon = excluded.icon,\n"
    "    cover_image = excluded.cover_image,\n"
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
    "    server_updated_at = excluded.server_updated_at,\n"
    "    has_collab_doc = excluded.has_collab_doc,\n"
    "    cached_for = CASE WHEN pages.cached_for = excluded.updated_at THEN pages.cached_for\n"
    "                      ELSE NULL END\n"
    "WHERE pages.dirty = 0";

// Runs a prepared write again with new values.
Status rerun(db::Statement& statement, db::ParamList values) {
  // A statement that has been stepped has to be reset before SQLite accepts new bindings, so the
  // reset comes first; without it the second write through one writer would fail.
  statement.reset();
  if (auto bound = statement.bind_all(values); !bound) return bound;
  // Only a failed step is reported. An upsert that its WHERE clause skips because the row is dirty
  // also steps without error, so success does not prove that the row changed.
  if (auto stepped = statement.step(); !stepped) return std::unexpected(std::move(stepped.error()));
  return {};
}

// The pointer only selects the overload by record type. It is passed as null and never read.
std::string_view upsert_sql(const PageRecord*) { return UPSERT_PAGE_SQL; }
std::string_view upsert_sql(const records::PageSummaryRecord*) { return UPSERT_PAGE_META_SQL; }

// Values are bound by place: content is ?7, content_bytes ?18, cached_for ?19 and has_collab_doc
// ?20. updated_at is listed once, as ?14, and the SQL uses it again for server_updated_at.
Status write_row(db::Statement& upsert, const PageRecord& page) {
  // The content arrives in its stored form already.
  std::optional<std::string_view> content;
  // These three change together. Content `{"a":1}` with updated_at T1 stores 7 bytes and
  // cached_for T1; a page without content stores NULL, 0 and NULL, which also clears the content
  // of an existing clean row.
  std::optional<std::string> cached_for;
  std::int64_t content_bytes = 0;
  if (page.content) {
    content = page.content->text();
    content_bytes = static_cast<std::int64_t>(content->size());
    cached_for = page.updated_at;
  }
  return rerun(upsert, {page.id,         page.workspace_id,   page.parent_id,
                        page.title,      page.icon,           page.cover_image,
                        content,         page.position,       page.page_type,
                        page.page_width, page.page_font,      page.created_by,
                        page.created_at, page.updated_at,     page.locked_by,
                        page.locked_at,  page.locked_by_name, content_bytes,
                        cached_for,      page.has_collab_doc});
}

// With no content in the list, every value after cover_image sits one place earlier than in the
// whole-page write: position is ?7 and updated_at ?13. An existing row with cached_for T1 keeps it
// when the summary's updated_at is T1 and gets NULL when it is T2; its content_bytes is not
// touched.
Status write_row(db::Statement& upsert, const records::PageSummaryRecord& page) {
  return rerun(upsert, {page.id, page.workspace_id, page.parent_id, page.title, page.icon,
                        page.cover_image, page.position, page.page_type, page.page_width,
                        page.page_font, page.created_by, page.created_at, page.updated_at,
                        page.locked_by, page.locked_at, page.locked_by_name, page.has_collab_doc});
}

}  // namespace

std::string content_text(const json& content) { return to_json_text(content); }

// The constructor is private, so a writer is only obtained here, after its statement has compiled;
// a compile error is returned instead of a writer.
template <class Record>
Result<PageUpsert<Record>> PageUpsert<Record>::prepare(db::Connection& conn) {
  // A store of one page is mostly this statement's compiling (its triggers included): kept.
  auto statement = conn.prepare_kept(upsert_sql(static_cast<const Record*>(nullptr)));
  if (!statement) return std::unexpected(std::move(statement.error()));
  return PageUpsert(std::move(*statement));
}

template <class Record>
Status PageUpsert<Record>::write(const Record& page) {
  return write_row(statement_, page);
}

// The member definitions live in this source file, so other files link against these two
// instantiations. A further record type needs its own upsert_sql and write_row overloads and a
// line here.
template class PageUpsert<PageRecord>;
template class PageUpsert<records::PageSummaryRecord>;

Status upsert_page_record(db::Connection& conn, const PageRecord& page) {
  auto writer = PageWriter::prepare(conn);
  if (!writer) return std::unexpected(std::move(writer.error()));
  return writer->write(page);
}

const std::string& load_page_sql() {
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid; C++ makes the initialisation of a local static thread-safe.
  static const std::string sql = fmt::format("SELECT {} FROM pages WHERE id = ?1", PAGE_COLUMNS);
  return sql;
}

const std::string& workspace_pages_sql() {
  static const std::string sql = fmt::format(
      "SELECT {} FROM pages WHERE workspace_id = ?1\n             ORDER BY position ASC",
      PAGE_COLUMNS);
  return sql;
}

// Differs from workspace_pages_sql only in its columns, so its rows need row_to_page_summary, not
// row_to_page_record. Pages with equal positions come in no fixed order.
const std::string& workspace_page_summaries_sql() {
  static const std::string sql = fmt::format(
      "SELECT {} FROM pages WHERE workspace_id = ?1\n             ORDER BY position ASC",
      SUMMARY_COLUMNS);
  return sql;
}

Result<PageRecord> load_page_record(db::Connection& conn, const std::string& page_id) {
  // Read at every opening of a page, and by the edits of one: kept prepared.
  auto query = conn.prepare_kept(load_page_sql());
  if (!query) return std::unexpected(std::move(query.error()));
  if (auto bound = query->bind_all({page_id}); !bound) {
    return std::unexpected(std::move(bound.error()));
  }
  return query->first_row(row_to_page_record);
}

namespace {

// The column of `content` in PAGE_COLUMNS.
constexpr int kContentColumn = 6;

// Stored content as the answer carries it: its canonical text, checked (UTF-8 included) in the
// same pass that writes it. NULL, or text that is not JSON or nests too deep, reads as {}; text
// that is not UTF-8 fails the read as any text column would.
Result<std::optional<RawJson>> stored_content(const db::Row& row,
                                              const std::optional<db::StoredText>& stored) {
  if (!stored) return RawJson::from_value(json::object());
  auto canonical = RawJson::from_text(stored->bytes);
  if (canonical) return std::move(*canonical);
  // The parse fails for bad JSON and bad UTF-8 alike, so this second pass tells them apart, and
  // only failed rows pay for it. A cut-off `{"a":` is valid UTF-8 and falls through to {}, while a
  // stray 0xFF byte goes into the branch.
  if (!is_valid_utf8(stored->bytes)) {
    // Reading the column again as a string yields the row reader's own conversion error for the
    // caller.
    auto checked = row.get<std::string>(kContentColumn);
    if (!checked) return std::unexpected(std::move(checked.error()));
  }
  return RawJson::from_value(json::object());
}

}  // namespace

// Targets follow PAGE_COLUMNS. Content is the seventh, index 6, which kContentColumn repeats;
// moving that column means changing all three.
Result<PageRecord> row_to_page_record(const db::Row& row) {
  PageRecord page;
  // Taken as raw stored text first, so that stored_content can decide between a value, {} and an
  // error.
  std::optional<db::StoredText> content;
  auto read =
      row.read_into(&page.id, &page.workspace_id, &page.parent_id, &page.title, &page.icon,
                    &page.cover_image, &content, &page.position, &page.page_type, &page.page_width,
                    &page.page_font, &page.created_by, &page.created_at, &page.updated_at,
                    &page.locked_by, &page.locked_at, &page.locked_by_name, &page.has_collab_doc);
  if (!read) return std::unexpected(std::move(read.error()));
  auto read_content = stored_content(row, content);
  if (!read_content) return std::unexpected(std::move(read_content.error()));
  // Content is always set after a successful read, so a NULL column and a stored {} look the same
  // in the record.
  page.content = std::move(*read_content);
  return page;
}

// Takes content_bytes from its column, just before has_collab_doc, so the size is known without
// loading the content.
Result<records::PageSummaryRecord> row_to_page_summary(const db::Row& row) {
  records::PageSummaryRecord page;
  auto read = row.read_into(&page.id, &page.workspace_id, &page.parent_id, &page.title, &page.icon,
                            &page.cover_image, &page.position, &page.page_type, &page.page_width,
                            &page.page_font, &page.created_by, &page.created_at, &page.updated_at,
                            &page.locked_by, &page.locked_at, &page.locked_by_name,
                            &page.content_bytes, &page.has_collab_doc);
  if (!read) return std::unexpected(std::move(read.error()));
  return page;
}

// Matches by place, not by column name, so the select has to list page_type before the parent's
// title.
Result<records::SearchHit> row_to_search_hit(const db::Row& row) {
  records::SearchHit hit;
  auto read = row.read_into(&hit.id, &hit.workspace_id, &hit.title, &hit.icon, &hit.page_type,
                            &hit.parent_title);
  if (!read) return std::unexpected(std::move(read.error()));
  return hit;
}

Result<records::PrefetchCandidate> row_to_prefetch_candidate(const db::Row& row) {
  records::PrefetchCandidate c;
  auto read = row.read_into(&c.id, &c.has_content, &c.content_bytes, &c.yjs_state_bytes,
                            &c.db_bytes, &c.cached_for, &c.last_viewed_at, &c.page_type, &c.dirty,
                            &c.prefetch_attempts, &c.prefetch_failed_at);
  // One column that does not convert fails the whole row, and the partly filled record is dropped.
  if (!read) return std::unexpected(std::move(read.error()));
  return c;
}

}  // namespace kelmo::pages
