// The page commands against their fair floors. Ours runs as the headless bridge runs it, from
// the request line to the answer line (Env::call_line). Each floor does the whole job a caller
// needs with the least work: it checks and reads the same request line with a library's parser
// (floor_json.h), runs the same SQL through the C API and writes the same answer line. Each
// floor checks once, outside the timer, that it left the same rows and answered the same bytes
// as ours; the two then run in turn (paired_loop).
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench_env.h"
#include "editor_document.h"
#include "floor_json.h"
#include "pages/page_cache.h"
#include "pages/page_store.h"
#include "support/lowercase.h"

namespace kelmo {
namespace {

using bench::Env;
using bench::Stmt;
using nlohmann::json;
using ojson = nlohmann::ordered_json;
namespace dom = bench::dom;

// ---- data ----------------------------------------------------------------------------------

// A page as the service sends it, content keys in the editor's order.
ojson page_json(const std::string& id, const std::string& title, std::optional<ojson> content) {
  ojson p = {{"id", id},
             {"workspace_id", "w"},
             {"parent_id", nullptr},
             {"title", title},
             {"icon", "📄"},
             {"cover_image", ""},
             {"position", 1.5},
             {"page_type", "document"},
             {"page_width", "lg"},
             {"page_font", "default"},
             {"created_by", "user-1"},
             {"created_at", "2024-01-01T00:00:00+00:00"},
             {"updated_at", "2024-02-01T00:00:00+00:00"},
             {"has_collab_doc", true}};
  if (content) p["content"] = std::move(*content);
  return p;
}

std::string request_line(std::string_view cmd, const ojson& args) {
  return R"({"id":1,"cmd":")" + std::string(cmd) + R"(","args":)" + to_json_text(args) + "}";
}

std::string cache_pages_request(int count, const std::function<ojson(int)>& page) {
  ojson pages = ojson::array();
  for (int i = 0; i < count; ++i) pages.push_back(page(i));
  return request_line("cache_pages", {{"workspace_id", "w"}, {"pages", std::move(pages)}});
}

// Every column of every page but cached_at (the time of the write), for the floors' checks.
constexpr std::string_view kAllPagesSql =
    "SELECT id, workspace_id, parent_id, title, icon, cover_image, content, position, page_type,"
    " page_width, page_font, created_by, created_at, updated_at, locked_by, locked_at,"
    " locked_by_name, dirty, server_updated_at, content_bytes, yjs_state_bytes, db_bytes,"
    " cached_for, has_collab_doc, last_viewed_at FROM pages ORDER BY id";

// ---- the floor's page write ------------------------------------------------------------------

constexpr std::string_view kUpsertSql =
    "INSERT INTO pages (id, workspace_id, parent_id, title, icon, cover_image, content, position,"
    " page_type, page_width, page_font, created_by, created_at, updated_at, locked_by, locked_at,"
    " locked_by_name, dirty, server_updated_at, content_bytes, cached_for, has_collab_doc)"
    " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, 0, ?14,"
    " ?18, ?19, ?20)"
    " ON CONFLICT(id) DO UPDATE SET workspace_id = excluded.workspace_id,"
    " parent_id = excluded.parent_id, title = excluded.title, icon = excluded.icon,"
    " cover_image = excluded.cover_image, content = excluded.content,"
    " position = excluded.position, page_type = excluded.page_type,"
    " page_width = excluded.page_width, page_font = excluded.page_font,"
    " created_by = excluded.created_by, created_at = excluded.created_at,"
    " updated_at = excluded.updated_at, locked_by = excluded.locked_by,"
    " locked_at = excluded.locked_at, locked_by_name = excluded.locked_by_name, dirty = 0,"
    " server_updated_at = excluded.server_updated_at, content_bytes = excluded.content_bytes,"
    " cached_for = excluded.cached_for, has_collab_doc = excluded.has_collab_doc,"
    " cached_at = datetime('now') WHERE pages.dirty = 0";

constexpr std::string_view kTotalSql =
    "SELECT COALESCE(SUM(content_bytes + yjs_state_bytes + db_bytes), 0) FROM pages";

std::optional<std::string_view> optional_string(dom::element page, std::string_view key) {
  dom::element value;
  if (page[key].get(value) || value.is_null()) return std::nullopt;
  return value.get_string().value();
}

// Writes one page as read from the request: its content in the stored form, the record's
// defaults where the page leaves a field out. `content` is room the caller reuses.
void upsert_page(Stmt& upsert, dom::element page, std::string& content) {
  using bench::string_or;
  dom::element value;
  const bool has_content = !page["content"].get(value) && !value.is_null();
  if (has_content) {
    content.clear();
    bench::append_canonical(content, value);
  }
  const std::string_view updated_at = string_or(page, "updated_at", "");
  double position = 0;
  if (!page["position"].get(value)) position = value.get_double().value();
  bool collab = false;
  if (!page["has_collab_doc"].get(value)) collab = value.get_bool().value();

  upsert.reset();
  upsert.view(1, bench::string_member(page, "id"));
  upsert.view(2, bench::string_member(page, "workspace_id"));
  upsert.view_or_null(3, optional_string(page, "parent_id"));
  upsert.view(4, string_or(page, "title", ""));
  upsert.view(5, string_or(page, "icon", ""));
  upsert.view(6, string_or(page, "cover_image", ""));
  upsert.view_or_null(7, has_content ? std::optional<std::string_view>(content) : std::nullopt);
  upsert.real(8, position);
  upsert.view(9, string_or(page, "page_type", "document"));
  upsert.view(10, string_or(page, "page_width", "lg"));
  upsert.view(11, string_or(page, "page_font", "default"));
  upsert.view(12, string_or(page, "created_by", ""));
  upsert.view(13, string_or(page, "created_at", ""));
  upsert.view(14, updated_at);
  upsert.view_or_null(15, optional_string(page, "locked_by"));
  upsert.view_or_null(16, optional_string(page, "locked_at"));
  upsert.view_or_null(17, optional_string(page, "locked_by_name"));
  upsert.integer(18, has_content ? static_cast<std::int64_t>(content.size()) : 0);
  upsert.view_or_null(19, has_content ? std::optional<std::string_view>(updated_at) : std::nullopt);
  upsert.integer(20, collab ? 1 : 0);
  upsert.run();
}

std::int64_t raw_total(sqlite3* db) {
  Stmt total(db, kTotalSql);
  total.step();
  return sqlite3_column_int64(total.get(), 0);
}

// ---- cache_pages: 1,000 pages of ~4 KiB -------------------------------------------------------

constexpr int kListPages = 1000;

std::string page_list_request() {
  return cache_pages_request(kListPages, [](int i) {
    return page_json("page-" + std::to_string(i), "Page " + std::to_string(i),
                     bench::editor_document(4096, i));
  });
}

constexpr std::string_view kKeptTotalSql = "SELECT bytes FROM page_cache_total WHERE id = 0";

// The refresh of a workspace's list in one transaction: its clean pages the list does not name
// go, then every page is written. Its statements are prepared once and kept: the delete, whose
// text depends on the length of the list, once per length (a caller could pad its lists to a
// few lengths); the total is the row the schema's triggers keep, as ours reads it.
class CachePagesFloor {
 public:
  explicit CachePagesFloor(sqlite3* db)
      : db_(db),
        begin_(db, "BEGIN IMMEDIATE"),
        commit_(db, "COMMIT"),
        upsert_(db, pages::UPSERT_PAGE_SQL),
        total_(db, kKeptTotalSql) {}

  std::string run(dom::parser& parser, const simdjson::padded_string& request) {
    const dom::element root = bench::parse_checked(parser, request);
    const dom::element args = bench::member(root, "args");
    const std::string_view workspace_id = bench::string_member(args, "workspace_id");
    const dom::array pages = bench::member(args, "pages").get_array().value();

    Stmt& del = delete_for(pages.size());
    begin_.run();
    del.view(1, workspace_id);
    int at = 2;
    for (dom::element page : pages) del.view(at++, bench::string_member(page, "id"));
    del.run();
    for (dom::element page : pages) upsert_page(upsert_, page, content_);
    commit_.run();

    total_.step();
    const std::int64_t total = sqlite3_column_int64(total_.get(), 0);
    total_.reset();
    if (total > pages::MAX_PAGE_CACHE_BYTES) throw std::runtime_error("over the budget");
    return R"({"id":)" + bench::canonical(bench::member(root, "id")) + R"(,"ok":[]})";
  }

 private:
  Stmt& delete_for(std::size_t listed) {
    auto& kept = deletes_[listed];
    if (!kept) {
      std::string sql = "DELETE FROM pages WHERE workspace_id = ?1 AND dirty = 0";
      if (listed > 0) {
        sql += " AND id NOT IN (";
        for (std::size_t i = 0; i < listed; ++i) sql += i == 0 ? "?" : ",?";
        sql += ")";
      }
      kept = std::make_unique<Stmt>(db_, sql);
    }
    return *kept;
  }

  sqlite3* db_;
  Stmt begin_;
  Stmt commit_;
  Stmt upsert_;
  Stmt total_;
  std::unordered_map<std::size_t, std::unique_ptr<Stmt>> deletes_;
  std::string content_;  // room every page's stored content reuses
};

void BM_CachePages(benchmark::State& state) {
  const std::string request = page_list_request();
  const simdjson::padded_string padded(request);
  dom::parser parser;
  Env floor_env;
  Env env;
  CachePagesFloor floor(floor_env.raw());
  bench::expect_same("cache_pages answer", floor.run(parser, padded), env.call_line(request));
  bench::expect_same("cache_pages rows", bench::query_rows(floor_env.raw(), kAllPagesSql),
                     bench::query_rows(env.raw(), kAllPagesSql));

  bench::paired_loop(
      state, [&] { benchmark::DoNotOptimize(floor.run(parser, padded)); },
      [&] { benchmark::DoNotOptimize(env.call_line(request)); });
}

// ---- get_cached_page: one page of 256 KiB -------------------------------------------------------

void big_page_setup(Env& env) {
  env.call_line(request_line(
      "cache_page",
      {{"page", page_json("big", "Big page", bench::editor_document(256 * 1024, 7))}}));
}

// The page's row as the answer carries it: its text columns as they are, the stored content
// checked and spliced in whole ({} when it is NULL or not JSON), the position in the float form.
// `select` is the program's SELECT of a page, prepared once and kept across calls, as the
// program keeps it.
std::string floor_get_cached_page(Stmt& select, dom::parser& parser,
                                  const simdjson::padded_string& request) {
  const dom::element root = bench::parse_checked(parser, request);
  const std::string_view page_id = bench::string_member(bench::member(root, "args"), "page_id");
  select.view(1, page_id);
  if (!select.step()) {
    select.reset();
    throw std::runtime_error("no such page");
  }
  sqlite3_stmt* row = select.get();

  const std::string_view content = bench::column_view(row, 6);
  std::string answer = R"({"id":)" + bench::canonical(bench::member(root, "id")) + R"(,"ok":{)";
  // Room for the whole answer, and for the parser's padding past the content, which is checked
  // where it lies in the answer rather than copied for the parser.
  answer.reserve(answer.size() + content.size() + simdjson::SIMDJSON_PADDING + 1024);
  constexpr const char* kNames[] = {"id",    "workspace_id", "parent_id",
                                    "title", "icon",         "cover_image"};
  for (int i = 0; i < 6; ++i) bench::append_text_member(answer, kNames[i], row, i);
  answer += R"(,"content":)";
  const std::size_t content_at = answer.size();
  answer += content;
  dom::element checked;
  if (sqlite3_column_type(row, 6) == SQLITE_NULL ||
      parser.parse(answer.data() + content_at, content.size(), false).get(checked)) {
    answer.resize(content_at);
    answer += "{}";
  }
  answer += R"(,"position":)";
  append_json_float(answer, sqlite3_column_double(row, 7));
  constexpr const char* kLater[] = {"page_type",  "page_width", "page_font",
                                    "created_by", "created_at", "updated_at",
                                    "locked_by",  "locked_at",  "locked_by_name"};
  for (int i = 0; i < 9; ++i) bench::append_text_member(answer, kLater[i], row, 8 + i);
  answer += sqlite3_column_int64(row, 17) != 0 ? R"(,"has_collab_doc":true}})"
                                               : R"(,"has_collab_doc":false}})";
  select.reset();
  return answer;
}

void BM_GetCachedPage(benchmark::State& state) {
  Env env;
  big_page_setup(env);
  const std::string request = request_line("get_cached_page", {{"page_id", "big"}});
  const simdjson::padded_string padded(request);
  dom::parser parser;
  Stmt select(env.raw(), pages::load_page_sql());
  bench::expect_same("get_cached_page answer", floor_get_cached_page(select, parser, padded),
                     env.call_line(request));
  bench::paired_loop(
      state, [&] { benchmark::DoNotOptimize(floor_get_cached_page(select, parser, padded)); },
      [&] { benchmark::DoNotOptimize(env.call_line(request)); });
}

// ---- search_cached_pages over 20,000 pages ------------------------------------------------------

constexpr int kManyPages = 20000;

void many_pages_setup(Env& env) {
  env.call_line(cache_pages_request(kManyPages, [](int i) {
    const char* kind = i % 4 == 0   ? "Meeting notes"
                       : i % 4 == 1 ? "Project plan"
                       : i % 4 == 2 ? "Retro"
                                    : "Roadmap";
    return page_json("page-" + std::to_string(i), std::string(kind) + " " + std::to_string(i),
                     ojson{{"type", "doc"}, {"n", i}});
  }));
}

constexpr std::string_view kSearchSql =
    "SELECT p.id, p.workspace_id, p.title, p.icon, p.page_type,"
    " CASE WHEN p.page_type = 'row'"
    " THEN (SELECT parent.title FROM pages parent WHERE parent.id = p.parent_id) END"
    " FROM pages p WHERE p.workspace_id = ?1 AND LOWER(p.title) LIKE ?2 ESCAPE '\\'"
    " ORDER BY p.title ASC LIMIT 50";

// The query lower-cased by the library the program uses (ICU), found as a literal piece of the
// lower-cased titles, each hit written as the answer carries it (no headline, rank 0.0).
std::string floor_search(sqlite3* db, dom::parser& parser, const simdjson::padded_string& request) {
  const dom::element root = bench::parse_checked(parser, request);
  const dom::element args = bench::member(root, "args");
  auto lowered = to_lower_full(bench::string_member(args, "query"));
  if (!lowered) throw std::runtime_error("lower-casing failed");
  std::string pattern = "%";
  for (char c : *lowered) {
    if (c == '\\' || c == '%' || c == '_') pattern += '\\';
    pattern += c;
  }
  pattern += '%';

  Stmt search(db, kSearchSql);
  search.view(1, bench::string_member(args, "workspace_id"));
  search.view(2, pattern);
  std::string answer = R"({"id":)" + bench::canonical(bench::member(root, "id")) + R"(,"ok":[)";
  bool first = true;
  while (search.step()) {
    sqlite3_stmt* row = search.get();
    answer += first ? "{" : ",{";
    first = false;
    constexpr const char* kNames[] = {"id", "workspace_id", "title", "icon"};
    for (int i = 0; i < 4; ++i) bench::append_text_member(answer, kNames[i], row, i);
    answer += R"(,"headline":"","rank":0.0)";
    bench::append_text_member(answer, "page_type", row, 4);
    // A hit with no parent title leaves the key out.
    if (sqlite3_column_type(row, 5) != SQLITE_NULL) {
      bench::append_text_member(answer, "parent_title", row, 5);
    }
    answer += '}';
  }
  answer += "]}";
  return answer;
}

void BM_SearchCachedPages(benchmark::State& state) {
  Env env;
  many_pages_setup(env);
  const std::string request =
      request_line("search_cached_pages", {{"workspace_id", "w"}, {"query", "NOTES"}});
  const simdjson::padded_string padded(request);
  dom::parser parser;
  bench::expect_same("search_cached_pages answer", floor_search(env.raw(), parser, padded),
                     env.call_line(request));
  bench::paired_loop(
      state, [&] { benchmark::DoNotOptimize(floor_search(env.raw(), parser, padded)); },
      [&] { benchmark::DoNotOptimize(env.call_line(request)); });
}

// ---- cache_page that evicts among 20,000 candidates ---------------------------------------------

// 20,000 clean pages of 2,700 counted bytes each: 54,000,000 bytes, above the budget, so the
// next store clears about 4,500 of them. Resetting puts every count back.
void eviction_setup(Env& env) {
  many_pages_setup(env);
  env.exec(
      "UPDATE pages SET content_bytes = 0, yjs_state_bytes = 2700, last_viewed_at = "
      "printf('2024-01-01 00:%02d:%02d', (rowid / 60) % 60, rowid % 60)");
}

void eviction_reset(Env& env) {
  env.exec(
      "UPDATE pages SET yjs_state_bytes = 2700 WHERE id != 'incoming';"
      "DELETE FROM pages WHERE id = 'incoming'");
}

constexpr std::string_view kCandidatesSql =
    "SELECT id, content_bytes + yjs_state_bytes + db_bytes AS bytes FROM pages"
    " WHERE dirty = 0 AND content_bytes + yjs_state_bytes + db_bytes > 0"
    " AND (?1 IS NULL OR id != ?1) ORDER BY last_viewed_at ASC, updated_at ASC";
constexpr std::string_view kClearSql =
    "UPDATE pages SET content = NULL, content_bytes = 0, yjs_state_bytes = 0, db_bytes = 0,"
    " cached_for = NULL WHERE id = ?1 AND dirty = 0";

// The store, then the least recently viewed clean pages cleared down to the low-water mark; the
// answer lists the cleared pages.
std::string floor_cache_page_evicting(sqlite3* db, dom::parser& parser,
                                      const simdjson::padded_string& request) {
  const dom::element root = bench::parse_checked(parser, request);
  {
    Stmt upsert(db, kUpsertSql);
    std::string content;
    upsert_page(upsert, bench::member(bench::member(root, "args"), "page"), content);
  }
  const std::int64_t total = raw_total(db);
  if (total <= pages::MAX_PAGE_CACHE_BYTES) throw std::runtime_error("not above the budget");
  Stmt candidates(db, kCandidatesSql);
  sqlite3_bind_null(candidates.get(), 1);
  std::vector<std::pair<std::string, std::int64_t>> list;
  while (candidates.step()) {
    list.emplace_back(bench::column_view(candidates.get(), 0),
                      sqlite3_column_int64(candidates.get(), 1));
  }
  Stmt clear(db, kClearSql);
  std::int64_t freed = 0;
  std::string answer = R"({"id":)" + bench::canonical(bench::member(root, "id")) + R"(,"ok":[)";
  bool first = true;
  for (auto& [id, bytes] : list) {
    if (freed >= total - pages::PAGE_CACHE_LOW_WATER_BYTES) break;
    clear.view(1, id);
    clear.run();
    if (sqlite3_changes(db) == 0) continue;
    freed += bytes;
    if (!first) answer += ',';
    first = false;
    bench::append_string(answer, id);
  }
  answer += "]}";
  return answer;
}

void BM_CachePageEvicting(benchmark::State& state) {
  Env floor_env;
  Env env;
  eviction_setup(floor_env);
  eviction_setup(env);
  const std::string request = request_line(
      "cache_page", {{"page", page_json("incoming", "Incoming", ojson{{"type", "doc"}})}});
  const simdjson::padded_string padded(request);
  dom::parser parser;
  bench::expect_same("evicting cache_page answer",
                     floor_cache_page_evicting(floor_env.raw(), parser, padded),
                     env.call_line(request));
  bench::paired_loop(
      state,
      [&] { benchmark::DoNotOptimize(floor_cache_page_evicting(floor_env.raw(), parser, padded)); },
      [&] { benchmark::DoNotOptimize(env.call_line(request)); },
      [&] {
        eviction_reset(floor_env);
        eviction_reset(env);
      });
}

}  // namespace
}  // namespace kelmo

// Enough pairs for a median whatever --benchmark_min_time says: a loaded machine can stretch a
// pair past a short minimum time's share.
BENCHMARK(kelmo::BM_CachePages)->UseManualTime()->Iterations(11)->Unit(benchmark::kMillisecond);
BENCHMARK(kelmo::BM_GetCachedPage)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(kelmo::BM_SearchCachedPages)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(kelmo::BM_CachePageEvicting)->UseManualTime()->Unit(benchmark::kMillisecond);
