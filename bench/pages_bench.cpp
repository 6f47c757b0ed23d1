// The page commands against their floor: each command runs through the router, from its JSON
// arguments to the JSON text of its answer, and is paired with a raw baseline that does the
// same SQLite work through the C API with prepared statements (bench_env.h).
#include <string>
#include <vector>

#include "bench_env.h"
#include "pages/page_store.h"

namespace kelmo {
namespace {

using bench::column_text;
using bench::Env;
using bench::record_baseline;
using bench::report_ratio;
using bench::Stmt;
using bench::timed_loop;
using nlohmann::json;
using ojson = nlohmann::ordered_json;

// ---- data ----------------------------------------------------------------------------------

// A document as the editor stores it: paragraphs and headings of text with marks and ids,
// until its JSON text is at least `bytes` long.
// Keys come in the editor's order, not sorted, as the front end sends them.
ojson document(std::size_t bytes, int seed) {
  ojson blocks = ojson::array();
  std::size_t size = 0;
  for (int i = 0; size < bytes; ++i) {
    ojson block;
    if (i % 5 == 0) {
      block = {
          {"type", "heading"},
          {"attrs", {{"level", 2}, {"id", "h-" + std::to_string(seed) + "-" + std::to_string(i)}}},
          {"content", {{{"type", "text"}, {"text", "Section " + std::to_string(i)}}}}};
    } else {
      block = {
          {"type", "paragraph"},
          {"attrs", {{"id", "p-" + std::to_string(seed) + "-" + std::to_string(i)}, {"indent", 0}}},
          {"content",
           {{{"type", "text"},
             {"text", "The quick brown fox jumps over the lazy dog near the river bank. "}},
            {{"type", "text"},
             {"marks", {{{"type", "bold"}}}},
             {"text", "Remember the milk, ratio " + std::to_string(i * 0.25)}}}}};
    }
    size += block.dump().size() + 1;
    blocks.push_back(std::move(block));
  }
  return {{"type", "doc"}, {"content", std::move(blocks)}};
}

json page_json(const std::string& id, const std::string& title, std::optional<ojson> content) {
  json p = {{"id", id},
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
  if (content) p["content"] = json(*content);
  return p;
}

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

// The raw write of one page, its content already as text.
void raw_upsert(Stmt& upsert, const json& p, const std::string* content) {
  upsert.text(1, p["id"].get<std::string>());
  upsert.text(2, p["workspace_id"].get<std::string>());
  sqlite3_bind_null(upsert.get(), 3);
  upsert.text(4, p["title"].get<std::string>());
  upsert.text(5, p["icon"].get<std::string>());
  upsert.text(6, p["cover_image"].get<std::string>());
  if (content != nullptr)
    upsert.text(7, *content);
  else
    sqlite3_bind_null(upsert.get(), 7);
  upsert.real(8, p["position"].get<double>());
  upsert.text(9, p["page_type"].get<std::string>());
  upsert.text(10, p["page_width"].get<std::string>());
  upsert.text(11, p["page_font"].get<std::string>());
  upsert.text(12, p["created_by"].get<std::string>());
  upsert.text(13, p["created_at"].get<std::string>());
  upsert.text(14, p["updated_at"].get<std::string>());
  for (int i : {15, 16, 17}) sqlite3_bind_null(upsert.get(), i);
  upsert.integer(18, content != nullptr ? static_cast<std::int64_t>(content->size()) : 0);
  if (content != nullptr)
    upsert.text(19, p["updated_at"].get<std::string>());
  else
    sqlite3_bind_null(upsert.get(), 19);
  upsert.integer(20, 1);
  upsert.run();
}

std::int64_t raw_total(sqlite3* db) {
  Stmt total(db, kTotalSql);
  total.step();
  return sqlite3_column_int64(total.get(), 0);
}

// ---- cache_pages: 1,000 pages of ~4 KiB -------------------------------------------------------

constexpr int kListPages = 1000;

json page_list() {
  json pages = json::array();
  for (int i = 0; i < kListPages; ++i) {
    pages.push_back(
        page_json("page-" + std::to_string(i), "Page " + std::to_string(i), document(4096, i)));
  }
  return pages;
}

// The same list as the front end sends it: one request line, content keys in editor order.
std::string page_list_request() {
  std::string pages = "[";
  for (int i = 0; i < kListPages; ++i) {
    ojson page(page_json("page-" + std::to_string(i), "Page " + std::to_string(i), std::nullopt));
    page["content"] = document(4096, i);
    if (i > 0) pages += ',';
    pages += to_json_text(page);
  }
  pages += ']';
  return R"({"id":1,"cmd":"cache_pages","args":{"workspace_id":"w","pages":)" + pages + "}}";
}

// The floor: the same rows written through the C API, the content already as text. Run in turn
// with ours (bench_env.h, paired_loop), each against its own database.
void BM_CachePages(benchmark::State& state) {
  Env raw_env;
  const json pages = page_list();
  std::vector<std::string> contents;
  for (const auto& p : pages) contents.push_back(to_json_text(p["content"]));
  std::string delete_sql =
      "DELETE FROM pages WHERE workspace_id = ?1 AND dirty = 0 AND id NOT IN (";
  for (int i = 0; i < kListPages; ++i) delete_sql += i == 0 ? "?" : ",?";
  delete_sql += ")";
  const auto floor = [&] {
    Stmt begin(raw_env.raw(), "BEGIN IMMEDIATE");
    begin.run();
    Stmt del(raw_env.raw(), delete_sql);
    del.text(1, "w");
    for (int i = 0; i < kListPages; ++i) del.text(i + 2, pages[i]["id"].get<std::string>());
    del.run();
    Stmt upsert(raw_env.raw(), kUpsertSql);
    for (int i = 0; i < kListPages; ++i) raw_upsert(upsert, pages[i], &contents[i]);
    Stmt commit(raw_env.raw(), "COMMIT");
    commit.run();
    benchmark::DoNotOptimize(raw_total(raw_env.raw()));
  };

  // Ours: from the request line to the answer line, as the bridge runs it.
  Env env;
  const std::string request = page_list_request();
  const auto ours = [&] { benchmark::DoNotOptimize(env.call_line(request)); };

  bench::paired_loop(state, floor, ours);
  bench::report_goal(state, 2.0);
}

// ---- get_cached_page: one page of 256 KiB -------------------------------------------------------

std::string big_page_setup(Env& env) {
  env.call("cache_page", {{"page", page_json("big", "Big page", document(256 * 1024, 7))}});
  return "big";
}

void BM_GetCachedPage_Raw(benchmark::State& state) {
  Env env;
  const std::string id = big_page_setup(env);
  const std::string sql = pages::load_page_sql();
  const double seconds = timed_loop(
      state,
      [&] {
        Stmt select(env.raw(), sql);
        select.text(1, id);
        select.step();
        std::vector<std::string> columns;
        for (int i = 0; i < 18; ++i) columns.push_back(column_text(select.get(), i));
        json content = json::parse(columns[6]);
        benchmark::DoNotOptimize(to_json_text(content));
      },
      [] {});
  record_baseline("get_cached_page", seconds);
}

void BM_GetCachedPage(benchmark::State& state) {
  Env env;
  const std::string id = big_page_setup(env);
  const double seconds = timed_loop(
      state,
      [&] {
        benchmark::DoNotOptimize(env.call("get_cached_page", {{"page_id", id}}));
      },
      [] {});
  report_ratio(state, "get_cached_page", seconds);
  bench::report_goal(state, 1.1);
}

// ---- search_cached_pages over 20,000 pages ------------------------------------------------------

constexpr int kManyPages = 20000;

void many_pages_setup(Env& env) {
  json pages = json::array();
  for (int i = 0; i < kManyPages; ++i) {
    const char* kind = i % 4 == 0   ? "Meeting notes"
                       : i % 4 == 1 ? "Project plan"
                       : i % 4 == 2 ? "Retro"
                                    : "Roadmap";
    pages.push_back(page_json("page-" + std::to_string(i),
                              std::string(kind) + " " + std::to_string(i),
                              json{{"type", "doc"}, {"n", i}}));
  }
  env.call("cache_pages", {{"workspace_id", "w"}, {"pages", std::move(pages)}});
}

constexpr std::string_view kSearchSql =
    "SELECT p.id, p.workspace_id, p.title, p.icon, p.page_type,"
    " CASE WHEN p.page_type = 'row'"
    " THEN (SELECT parent.title FROM pages parent WHERE parent.id = p.parent_id) END"
    " FROM pages p WHERE p.workspace_id = ?1 AND LOWER(p.title) LIKE ?2 ESCAPE '\\'"
    " ORDER BY p.title ASC LIMIT 50";

void BM_SearchCachedPages_Raw(benchmark::State& state) {
  Env env;
  many_pages_setup(env);
  const double seconds = timed_loop(
      state,
      [&] {
        Stmt search(env.raw(), kSearchSql);
        search.text(1, "w");
        search.text(2, "%notes%");
        std::vector<std::string> titles;
        while (search.step()) {
          for (int i = 0; i < 5; ++i) benchmark::DoNotOptimize(column_text(search.get(), i));
          titles.push_back(column_text(search.get(), 2));
        }
        benchmark::DoNotOptimize(titles);
      },
      [] {});
  record_baseline("search_cached_pages", seconds);
}

void BM_SearchCachedPages(benchmark::State& state) {
  Env env;
  many_pages_setup(env);
  const double seconds = timed_loop(
      state,
      [&] {
        benchmark::DoNotOptimize(
            env.call("search_cached_pages", {{"workspace_id", "w"}, {"query", "NOTES"}}));
      },
      [] {});
  report_ratio(state, "search_cached_pages", seconds);
  bench::report_goal(state, 1.2);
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

void BM_CachePageEvicting_Raw(benchmark::State& state) {
  Env env;
  eviction_setup(env);
  const json incoming = page_json("incoming", "Incoming", json{{"type", "doc"}});
  const std::string content = to_json_text(incoming["content"]);
  const double seconds = timed_loop(
      state,
      [&] {
        {
          Stmt upsert(env.raw(), kUpsertSql);
          raw_upsert(upsert, incoming, &content);
        }
        const std::int64_t total = raw_total(env.raw());
        if (total <= 52428800) throw std::runtime_error("not above the budget");
        Stmt candidates(env.raw(), kCandidatesSql);
        sqlite3_bind_null(candidates.get(), 1);
        std::vector<std::pair<std::string, std::int64_t>> list;
        while (candidates.step()) {
          list.emplace_back(column_text(candidates.get(), 0),
                            sqlite3_column_int64(candidates.get(), 1));
        }
        Stmt clear(env.raw(), kClearSql);
        std::int64_t freed = 0;
        std::vector<std::string> evicted;
        for (auto& [id, bytes] : list) {
          if (freed >= total - 41943040) break;
          clear.text(1, id);
          clear.run();
          if (sqlite3_changes(env.raw()) == 0) continue;
          freed += bytes;
          evicted.push_back(id);
        }
        benchmark::DoNotOptimize(evicted);
      },
      [&] { eviction_reset(env); });
  record_baseline("cache_page_evicting", seconds);
}

void BM_CachePageEvicting(benchmark::State& state) {
  Env env;
  eviction_setup(env);
  const json incoming = page_json("incoming", "Incoming", json{{"type", "doc"}});
  const double seconds = timed_loop(
      state,
      [&] {
        const std::string answer = env.call("cache_page", {{"page", incoming}});
        if (answer.size() < 1000) throw std::runtime_error("nothing evicted: " + answer);
        benchmark::DoNotOptimize(answer);
      },
      [&] { eviction_reset(env); });
  report_ratio(state, "cache_page_evicting", seconds);
}

}  // namespace
}  // namespace kelmo

BENCHMARK(kelmo::BM_CachePages)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(kelmo::BM_GetCachedPage_Raw)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(kelmo::BM_GetCachedPage)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(kelmo::BM_SearchCachedPages_Raw)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(kelmo::BM_SearchCachedPages)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(kelmo::BM_CachePageEvicting_Raw)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(kelmo::BM_CachePageEvicting)->UseManualTime()->Unit(benchmark::kMillisecond);
