// The page commands through the router, on a real kelmo.db: storing pages from the service,
// reading them back, the title search, prefetch bookkeeping and local page edits.
#include "pages/commands.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "json/read.h"
#include "support/app_with_db.h"
#include "support/log_capture.h"

namespace kelmo {
namespace {

using nlohmann::json;
using testing::AppWithDb;

// A page as the service sends it.
json page(std::string id, std::string workspace = "w", std::string updated = "2024-01-01") {
  // Fields left out here, such as position, icon and page_type, come back from the store as
  // defaults (0.0, an empty text, "document"). The `updated` date matters most: storing a page
  // copies it to server_updated_at, and to cached_for as well when the page has content.
  return {{"id", std::move(id)},        {"workspace_id", std::move(workspace)},
          {"title", "Title"},           {"created_by", "u"},
          {"created_at", "2023-12-31"}, {"updated_at", std::move(updated)}};
}

// Takes the page by value, so the caller's object stays without content. A page that never passes
// through here has no "content" key, which the store treats as having no content.
json with_content(json p, json content) {
  p["content"] = std::move(content);
  return p;
}

// Sorted by id, so the expected lists do not depend on the order in which pages were written.
std::vector<std::string> ids_of(AppWithDb& h, std::string_view workspace) {
  return h.column("SELECT id FROM pages WHERE workspace_id = ?1 ORDER BY id", {workspace});
}

// Reads one SQL expression of one page. Callers join several columns with ||, and in SQL a single
// NULL makes the whole joined text NULL, so a column that may be NULL needs COALESCE in `columns`.
// The expression is pasted into the statement because a bound variable can only stand for a value;
// the id is bound.
std::string stored(AppWithDb& h, std::string_view id, std::string_view columns) {
  const std::string sql =
      "SELECT " + std::string(columns) + " FROM pages WHERE id = ?1";  // columns: test constants
  return h.value(sql, {id});
}

// One text per queue entry, with the columns in the order listed here. The tests below count on
// entries coming in the order they were queued; one takes back() as the newest.
std::vector<std::string> queue(AppWithDb& h) {
  return h.rows("sync_queue", "operation, entity_type, entity_id, payload, status");
}

// ---- stores ------------------------------------------------------------------------------

TEST(PageStore, ContentIsStoredWithSortedKeysAndItsByteCount) {
  AppWithDb h;
  EXPECT_EQ(h.call("cache_page", {{"page", with_content(page("p"), {{"b", 1}, {"a", 2}})}}),
            "ok: []");
  // The count is that of the compact text: {"a":2,"b":1} is 13 bytes. cached_for names the version
  // the content belongs to, so here it equals server_updated_at.
  EXPECT_EQ(stored(h, "p",
                   "content || ' ' || content_bytes || ' ' || cached_for || ' ' ||"
                   " server_updated_at || ' ' || dirty"),
            R"({"a":2,"b":1} 13 2024-01-01 2024-01-01 0)");

  // Stored again without content, the page drops what it held.
  EXPECT_EQ(h.call("cache_page", {{"page", page("p", "w", "2024-01-02")}}), "ok: []");
  // Content, its count and cached_for are cleared together, while server_updated_at still moves on
  // to the new date.
  EXPECT_EQ(stored(h, "p",
                   "COALESCE(content, 'NULL') || ' ' || content_bytes || ' ' ||"
                   " COALESCE(cached_for, 'NULL') || ' ' || server_updated_at"),
            "NULL 0 NULL 2024-01-02");
}

TEST(PageStore, AStoreSparesARowWithLocalEditsAndKeepsTheFrontEndsBookkeeping) {
  AppWithDb h;
  h.call_ok("cache_page", {{"page", with_content(page("clean"), {{"v", 1}})}});
  h.call_ok("cache_page", {{"page", with_content(page("dirty"), {{"v", 1}})}});
  // No WHERE clause: both rows get the same marker values, so whatever differs later was done by
  // the store. The text 'then' is no real time and shows whether cached_at was written again.
  h.exec(
      "UPDATE pages SET yjs_state_bytes = 7, db_bytes = 8, last_viewed_at = 'seen',\n"
      "                 prefetch_attempts = 2, prefetch_failed_at = 'failed', cached_at = 'then'");
  h.exec(
      "UPDATE pages SET dirty = 1, title = 'local', content = '{\"v\":\"local\"}' "
      "WHERE id = 'dirty'");

  // The dirty page is skipped silently: its call gives the same answer as the one that writes.
  for (const char* id : {"clean", "dirty"}) {
    json p = with_content(page(id, "w", "2024-05-05"), {{"v", 2}});
    p["title"] = "From the service";
    EXPECT_EQ(h.call("cache_page", {{"page", p}}), "ok: []") << id;
  }
  // The last term is 1 while cached_at still holds the marker and 0 once a store has replaced it.
  const std::string columns =
      "title || ' ' || content || ' ' || updated_at || ' ' || dirty || ' ' || yjs_state_bytes ||"
      " ' ' || db_bytes || ' ' || last_viewed_at || ' ' || prefetch_attempts || ' ' ||"
      " prefetch_failed_at || ' ' || (cached_at = 'then')";
  // The clean row takes the service's title, content and date and a new cached_at, but keeps the
  // byte counts 7 and 8, the last view and the prefetch failures. In the dirty row below nothing
  // moves, not even cached_at.
  EXPECT_EQ(stored(h, "clean", columns),
            R"(From the service {"v":2} 2024-05-05 0 7 8 seen 2 failed 0)");
  EXPECT_EQ(stored(h, "dirty", columns), R"(local {"v":"local"} 2024-01-01 1 7 8 seen 2 failed 1)");
}

TEST(PageStore, CachePagesReplacesTheCleanPagesOfOneWorkspaceOnly) {
  AppWithDb h;
  // Each page has its own part: a is listed again, c is clean and missing from the refresh, d will
  // be dirty and missing, and x lies in another workspace.
  for (const char* id : {"a", "c", "d"}) h.call_ok("cache_page", {{"page", page(id, "w")}});
  h.call_ok("cache_page", {{"page", page("x", "other")}});
  h.exec("UPDATE pages SET dirty = 1 WHERE id = 'd'");

  // B names another workspace: it is written there, and the delete stays inside W.
  EXPECT_EQ(h.call("cache_pages", {{"workspace_id", "w"},
                                   {"pages", {page("a", "w", "2024-02-02"), page("b", "other")}}}),
            "ok: []");
  // c is gone because it was clean and not listed. d was not listed either, but its local edits
  // keep it. x is clean and unlisted too, yet survives because the delete is limited to the
  // workspace named in the call.
  EXPECT_EQ(ids_of(h, "w"), (std::vector<std::string>{"a", "d"}));
  EXPECT_EQ(ids_of(h, "other"), (std::vector<std::string>{"b", "x"}));
  EXPECT_EQ(stored(h, "a", "updated_at"), "2024-02-02");

  // An empty list removes every clean page of the workspace.
  EXPECT_EQ(h.call("cache_pages", {{"workspace_id", "w"}, {"pages", json::array()}}), "ok: []");
  EXPECT_EQ(ids_of(h, "w"), (std::vector<std::string>{"d"}));
  EXPECT_EQ(ids_of(h, "other"), (std::vector<std::string>{"b", "x"}));
}

TEST(PageStore, ARefreshThatFailsPartWayLeavesTheWorkspaceAsItWasAndEvictsNothing) {
  AppWithDb h;
  h.call_ok("cache_page", {{"page", page("stale", "w")}});
  // Above the budget, so an eviction after the refresh would clear this page.
  h.exec("UPDATE pages SET yjs_state_bytes = 60000000 WHERE id = 'stale'");
  // In SQLite, RAISE(ABORT) undoes just the statement that failed and leaves an open transaction
  // open. Taking back the rest of the refresh is therefore up to the command's own rollback.
  h.exec(
      "CREATE TRIGGER refuse_c BEFORE INSERT ON pages WHEN NEW.id = 'c'\n"
      "BEGIN SELECT RAISE(ABORT, 'c cannot be written'); END");

  // a and b stand before c in the list and have nothing wrong with them, so they would show up
  // below if the pages were committed one by one.
  EXPECT_EQ(
      h.call("cache_pages", {{"workspace_id", "w"}, {"pages", {page("a"), page("b"), page("c")}}}),
      "err: c cannot be written");
  // "stale" is clean and not in the list, so a finished refresh would have deleted it. Its
  // presence shows that the delete was undone as well, and its unchanged byte count that no
  // eviction followed.
  EXPECT_EQ(ids_of(h, "w"), (std::vector<std::string>{"stale"}));
  EXPECT_EQ(stored(h, "stale", "yjs_state_bytes"), "60000000");
}

TEST(PageStore, ARefreshBeyondTheBoundVariableLimitFailsAndChangesNothing) {
  AppWithDb h;
  h.call_ok("cache_page", {{"page", page("stale", "w")}});
  // The function is called directly here, not through the router, so the test supplies the
  // active-page state itself and can pass records without building 32766 JSON objects.
  pages::ActivePageState active;
  // The workspace id takes one of the 32766 variables, so 32766 ids are one too many.
  std::vector<records::PageRecord> pages(32766);
  // The ids must be distinct and the workspace right, so that the number of ids is the one thing
  // that can make the call fail: 32766 ids and the workspace id make 32767 variables.
  for (std::size_t i = 0; i < pages.size(); ++i) {
    pages[i].id = "p" + std::to_string(i);
    pages[i].workspace_id = "w";
  }
  // The list of ids goes into one statement, which SQLite refuses as a whole. The error comes back
  // to the caller and the old page stays.
  auto refused = pages::cache_pages(h.pool(), active, "w", pages);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "too many SQL variables");
  EXPECT_EQ(ids_of(h, "w"), (std::vector<std::string>{"stale"}));

  // And an argument that is not a list fails before any database work.
  EXPECT_EQ(h.call("cache_pages", {{"workspace_id", "w"}, {"pages", json::object()}}),
            "err: invalid args `pages` for command `cache_pages`: invalid type: map, expected a "
            "sequence");
}

TEST(PageStore, CachePageMetaKeepsContentAndKnowsWhenItIsStale) {
  AppWithDb h;
  // One page for each outcome: "same" gets a summary with an equal date, "newer" one with a later
  // date, "gone" gets none, and "dirty" has local edits when its summary arrives.
  h.call_ok("cache_pages",
            {{"workspace_id", "w"},
             {"pages",
              {with_content(page("same"), {{"v", 1}}), with_content(page("newer"), {{"v", 1}}),
               page("gone"), with_content(page("dirty"), {{"v", 1}})}}});
  h.exec("UPDATE pages SET dirty = 1 WHERE id = 'dirty'");

  json newer = page("newer", "w", "2024-06-01");
  newer["title"] = "Renamed";
  newer["has_collab_doc"] = true;
  newer["content_bytes"] = 999;  // the summary's own count is not used
  json dirty = page("dirty", "w", "2024-06-01");
  dirty["title"] = "Renamed";
  // The summaries are treated as the full list of the workspace: "gone" is clean and unlisted and
  // is removed, while "fresh" gets a new row without content.
  EXPECT_EQ(h.call("cache_page_meta", {{"workspace_id", "w"},
                                       {"summaries", {page("same"), newer, page("fresh"), dirty}}}),
            "ok: null");

  EXPECT_EQ(ids_of(h, "w"), (std::vector<std::string>{"dirty", "fresh", "newer", "same"}));
  const std::string columns =
      "title || ' ' || COALESCE(content, 'NULL') || ' ' || content_bytes || ' ' ||"
      " COALESCE(cached_for, 'NULL') || ' ' || server_updated_at || ' ' || has_collab_doc";
  // The date is unchanged, so the content still counts as current and cached_for stays. {"v":1} is
  // 7 bytes.
  EXPECT_EQ(stored(h, "same", columns), R"(Title {"v":1} 7 2024-01-01 2024-01-01 0)");
  // A later date keeps the old content readable but clears cached_for, which marks it as out of
  // date. The count stays 7, that of the stored text, although the summary said 999.
  EXPECT_EQ(stored(h, "newer", columns), R"(Renamed {"v":1} 7 NULL 2024-06-01 1)");
  EXPECT_EQ(stored(h, "fresh", columns), "Title NULL 0 NULL 2024-01-01 0");
  // The summary does not touch a row with local edits: the title, server_updated_at and cached_for
  // are all as they were.
  EXPECT_EQ(stored(h, "dirty", columns), R"(Title {"v":1} 7 2024-01-01 2024-01-01 0)");
}

// ---- reads ---------------------------------------------------------------------------------

TEST(PageRead, GetCachedPageAnswersTheStoredRecordOrNoRows) {
  AppWithDb h;
  // Asking for one missing page is an error, whereas the list commands answer an empty list when
  // there is nothing.
  EXPECT_EQ(h.call("get_cached_page", {{"page_id", "missing"}}), "err: Query returned no rows");

  h.call_ok("cache_page", {{"page", with_content(page("p"), {{"b", {1.0, 2}}, {"a", nullptr}})}});
  // The whole answer is compared as text, so this also fixes the order of the fields and the
  // number format: 1.0 stays 1.0 and 2 stays 2. Columns of the cache's own, such as cached_for,
  // are not part of the record.
  EXPECT_EQ(h.call("get_cached_page", {{"page_id", "p"}}),
            R"(ok: {"id":"p","workspace_id":"w","parent_id":null,"title":"Title","icon":"",)"
            R"("cover_image":"","content":{"a":null,"b":[1.0,2]},"position":0.0,)"
            R"("page_type":"document","page_width":"lg","page_font":"default","created_by":"u",)"
            R"("created_at":"2023-12-31","updated_at":"2024-01-01","locked_by":null,)"
            R"("locked_at":null,"locked_by_name":null,"has_collab_doc":false})");

  // Content that is missing or unreadable reads as an empty object; any JSON value reads back.
  // Text nested deeper than the program handles safely is unreadable too, on every read.
  const auto nested = [](std::size_t levels) {
    // Arrays inside each other: 3 levels give [[[]]].
    return std::string(levels, '[') + std::string(levels, ']');
  };
  // The text in the column and the content both reads should answer. Valid text comes back in
  // compact form, so "[1, 2] " becomes [1,2]. The case with a zero byte gives its length, 7,
  // because a plain literal would end at [1] and be valid. MAX_JSON_DEPTH itself is still accepted
  // and one level more is not.
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
      {std::nullopt, "{}"},
      {"not json", "{}"},
      {"[1, 2] ", "[1,2]"},
      {"\"text\"", "\"text\""},
      {std::string("[1]\0[2]", 7), "{}"},
      {nested(MAX_JSON_DEPTH), nested(MAX_JSON_DEPTH)},
      {nested(MAX_JSON_DEPTH + 1), "{}"},
      {nested(60'000), "{}"},
  };
  for (const auto& [text, content] : cases) {
    // Written with SQL, since the store commands would not put such text into the column.
    h.exec("UPDATE pages SET content = ?1 WHERE id = 'p'", {text});
    EXPECT_EQ(h.call_ok("get_cached_page", {{"page_id", "p"}})["content"].dump(), content);
    EXPECT_EQ(h.call_ok("get_cached_pages", {{"workspace_id", "w"}})[0]["content"].dump(), content);
  }
}

TEST(PageRead, PageListsComeInPositionOrderAndSummariesCarryTheByteCount) {
  AppWithDb h;
  EXPECT_EQ(h.call("get_cached_pages", {{"workspace_id", "w"}}), "ok: []");
  EXPECT_EQ(h.call("get_cached_page_summaries", {{"workspace_id", "w"}}), "ok: []");

  json first = with_content(page("first"), {{"k", "v"}});
  first["position"] = 1;
  first["parent_id"] = "root";
  json second = page("second");
  second["position"] = 2.5;
  // Stored with the later position first, so the order checked below comes from `position` and not
  // from the order of writing.
  h.call_ok("cache_pages", {{"workspace_id", "w"}, {"pages", {second, first}}});
  h.call_ok("cache_page", {{"page", page("elsewhere", "other")}});

  json pages = h.call_ok("get_cached_pages", {{"workspace_id", "w"}});
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(pages[0]["id"], "first");
  EXPECT_EQ(pages[0]["content"], json({{"k", "v"}}));
  EXPECT_EQ(pages[1]["content"], json::object());

  // Summaries leave out the content and give its size: {"k":"v"} is 9 bytes, and the page without
  // content has 0. The whole-number position 1 comes back as 1.0.
  EXPECT_EQ(h.call("get_cached_page_summaries", {{"workspace_id", "w"}}),
            R"(ok: [{"id":"first","workspace_id":"w","parent_id":"root","title":"Title",)"
            R"("icon":"","cover_image":"","position":1.0,"page_type":"document",)"
            R"("page_width":"lg","page_font":"default","created_by":"u","created_at":"2023-12-31",)"
            R"("updated_at":"2024-01-01","locked_by":null,"locked_at":null,)"
            R"("locked_by_name":null,"content_bytes":9,"has_collab_doc":false},)"
            R"({"id":"second","workspace_id":"w","parent_id":null,"title":"Title","icon":"",)"
            R"("cover_image":"","position":2.5,"page_type":"document","page_width":"lg",)"
            R"("page_font":"default","created_by":"u","created_at":"2023-12-31",)"
            R"("updated_at":"2024-01-01","locked_by":null,"locked_at":null,)"
            R"("locked_by_name":null,"content_bytes":0,"has_collab_doc":false}])");
}

// ---- search ----------------------------------------------------------------------------------

struct SearchCase {
  std::string query;
  // In the order of the answer, so the sorting is checked along with the matching.
  std::vector<std::string> titles;
};

// GoogleTest finds this function by argument-dependent lookup and uses it to describe the
// parameter. dump() puts the query in quotes, which makes an empty query or blanks at its ends
// visible.
void PrintTo(const SearchCase& c, std::ostream* os) { *os << "query " << json(c.query).dump(); }

// The cases share one database, filled once for the suite. That works because a search changes
// nothing; a test that writes needs its own AppWithDb.
class Search : public ::testing::TestWithParam<SearchCase> {
 protected:
  static void SetUpTestSuite() {
    harness_ = new AppWithDb();
    std::vector<json> pages;
    int n = 0;
    // Several titles are decoys for a query read as a pattern. With % and _ as wildcards,
    // "50%_off" would also find "Sale 50 percent off" and "a_b" would find "axb". With the
    // backslash taken as an escape, "k\s" would mean "ks" and find "backslash".
    for (const char* title :
         {"Sale 50%_OFF", "Sale 50 percent off", "axb", "a_b", "back\\slash", "backslash", "Η ΟΔΟΣ",
          "η οδος", "η οδοσ", "ÄRGER", "ärger", "Plan"}) {
      json p = page("p" + std::to_string(n++));
      p["title"] = title;
      pages.push_back(p);
    }
    harness_->call_ok("cache_pages", {{"workspace_id", "w"}, {"pages", pages}});
    // Matches "plan" too, but in another workspace, so the PLAN case fails if the search leaves
    // the workspace it was given.
    json elsewhere = page("x", "other");
    elsewhere["title"] = "Plan elsewhere";
    harness_->call_ok("cache_page", {{"page", elsewhere}});
  }
  static void TearDownTestSuite() { delete harness_; }
  static AppWithDb* harness_;
};

// Null until SetUpTestSuite runs. The harness is built there and not here, so no database is
// opened during static initialization.
AppWithDb* Search::harness_ = nullptr;

TEST_P(Search, MatchesTheQueryAsALiteralPieceOfTheTitle) {
  const auto& c = GetParam();
  json hits = harness_->call_ok("search_cached_pages", {{"workspace_id", "w"}, {"query", c.query}});
  std::vector<std::string> titles;
  for (const auto& hit : hits) titles.push_back(hit["title"]);
  EXPECT_EQ(titles, c.titles);
}

// Where two titles match, they come in byte order: after "Sale 50" the blank (0x20) sorts before %
// (0x25). The tests are named by index because a test name cannot hold characters such as % or a
// blank.
INSTANTIATE_TEST_SUITE_P(
    PageSearch, Search,
    ::testing::Values(
        // %, _ and \ stand for themselves.
        SearchCase{"50%_off", {"Sale 50%_OFF"}}, SearchCase{"50%", {"Sale 50%_OFF"}},
        SearchCase{"a_b", {"a_b"}}, SearchCase{"k\\s", {"back\\slash"}},
        // ASCII letters match in either case.
        SearchCase{"PLAN", {"Plan"}}, SearchCase{"SALE", {"Sale 50 percent off", "Sale 50%_OFF"}},
        // The query is lower-cased by the full rules: a word-final capital sigma becomes ς and
        // finds only the title written with ς. Stored titles fold only A to Z, so capitals
        // outside ASCII are not found by any query.
        SearchCase{"ΟΔΟΣ", {"η οδος"}}, SearchCase{"οδοσ", {"η οδοσ"}},
        SearchCase{"ÄRGER", {"ärger"}}, SearchCase{"xyz", {}}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

TEST(PageSearch, AnEmptyQueryListsTheFirstFiftyTitlesInByteOrder) {
  AppWithDb h;
  std::vector<json> pages;
  // Ids and titles run in opposite directions: p00 is "T59" and p59 is "T00". Sorting by id or by
  // order of insertion would therefore put "T59" first.
  for (int i = 0; i < 60; ++i) {
    json p = page(fmt::format("p{:02}", i));
    p["title"] = fmt::format("T{:02}", 59 - i);
    pages.push_back(p);
  }
  h.call_ok("cache_pages", {{"workspace_id", "w"}, {"pages", pages}});
  json hits = h.call_ok("search_cached_pages", {{"workspace_id", "w"}, {"query", ""}});
  // The limit cuts after sorting: of T00 to T59 the last ten, T50 to T59, are missing.
  ASSERT_EQ(hits.size(), 50u);
  EXPECT_EQ(hits.front()["title"], "T00");
  EXPECT_EQ(hits.back()["title"], "T49");
}

TEST(PageSearch, RowPagesCarryTheirCachedParentsTitle) {
  AppWithDb h;
  json parent = page("db-page");
  parent["title"] = "Tasks";
  parent["page_type"] = "database";
  json row = page("row");
  row["title"] = "Find row";
  row["page_type"] = "row";
  row["parent_id"] = "db-page";
  // A copy of the row page, so it keeps the type "row" and differs in its id, title and a parent
  // that has no cached page.
  json orphan = row;
  orphan["id"] = "orphan";
  orphan["title"] = "Find orphan";
  orphan["parent_id"] = "not-cached";
  // Has the same cached parent as the row page, but the default type "document".
  json document = page("doc");
  document["title"] = "Find doc";
  document["parent_id"] = "db-page";
  h.call_ok("cache_pages", {{"workspace_id", "w"}, {"pages", {parent, row, orphan, document}}});

  // parent_title needs both a page of type "row" and a cached parent. Where one is lacking, the
  // key is left out instead of being null. "Tasks" itself does not match "find", so the parent's
  // title is looked up without the parent being a hit.
  EXPECT_EQ(h.call("search_cached_pages", {{"workspace_id", "w"}, {"query", "find"}}),
            R"(ok: [{"id":"doc","workspace_id":"w","title":"Find doc","icon":"","headline":"",)"
            R"("rank":0.0,"page_type":"document"},)"
            R"({"id":"orphan","workspace_id":"w","title":"Find orphan","icon":"","headline":"",)"
            R"("rank":0.0,"page_type":"row"},)"
            R"({"id":"row","workspace_id":"w","title":"Find row","icon":"","headline":"",)"
            R"("rank":0.0,"page_type":"row","parent_title":"Tasks"}])");
}

// ---- prefetch bookkeeping ----------------------------------------------------------------------

TEST(Prefetch, CandidatesShowEachPagesCacheStateAndFailuresAreCounted) {
  AppWithDb h;
  EXPECT_EQ(h.call("get_prefetch_candidates", {{"workspace_id", "w"}}), "ok: []");
  h.call_ok("cache_page", {{"page", with_content(page("cached"), {{"a", 1}})}});
  // "cached" has to be listed again, because a clean page missing from the summaries would be
  // deleted. With an equal date it keeps its content.
  h.call_ok("cache_page_meta",
            {{"workspace_id", "w"}, {"summaries", {page("meta"), page("cached")}}});
  h.call_ok("create_page_locally", {{"page_id", "offline"},
                                    {"workspace_id", "w"},
                                    {"title", "New"},
                                    {"icon", ""},
                                    {"created_by", "u"}});

  testing::LogCapture log;
  EXPECT_EQ(h.call("record_prefetch_failure", {{"page_id", "meta"}, {"error", "HTTP 502"}}),
            "ok: null");
  EXPECT_EQ(h.call("record_prefetch_failure", {{"page_id", "meta"}, {"error", "timed out"}}),
            "ok: null");
  // A failure for a page without a row is still logged and answered as a success, and it creates
  // no row: three candidates are counted below.
  EXPECT_EQ(h.call("record_prefetch_failure", {{"page_id", "unknown"}, {"error", "gone"}}),
            "ok: null");
  EXPECT_EQ(log.messages("kelmo_desktop_lib::commands::pages", "WARN"),
            (std::vector<std::string>{"page_cache: prefetch of meta failed: HTTP 502",
                                      "page_cache: prefetch of meta failed: timed out",
                                      "page_cache: prefetch of unknown failed: gone"}));
  // Read after the second failure, to be compared once the page has been stored and evicted.
  const std::string failed_at = stored(h, "meta", "prefetch_failed_at");

  // Storing the page again or evicting it leaves the failure count alone.
  h.call_ok("cache_page", {{"page", with_content(page("meta", "w", "2024-01-02"), {{"a", 1}})}});
  h.exec("UPDATE pages SET yjs_state_bytes = 60000000 WHERE id = 'offline'");  // dirty: kept
  // The dirty page alone is above the budget and cannot be given up, so both clean pages lose
  // their content however small it is. The rows themselves stay and are still candidates.
  EXPECT_EQ(h.call("evict_page_cache"), R"(ok: ["cached","meta"])");

  // Read with the answer's key order kept.
  const std::string answer = h.call("get_prefetch_candidates", {{"workspace_id", "w"}});
  ASSERT_TRUE(answer.starts_with("ok: ")) << answer;
  std::map<std::string, nlohmann::ordered_json> by_id;
  // Keyed by id, so the order of the candidates does not matter.
  for (auto& c : nlohmann::ordered_json::parse(answer.substr(4))) by_id[c["id"]] = c;
  // Must stop the test on failure: by_id[...] would insert an empty value for a missing id.
  ASSERT_EQ(by_id.size(), 3u);
  // The state after eviction: the content, its count and cached_for are cleared together, so the
  // page reads as not cached.
  EXPECT_EQ(by_id["cached"].dump(),
            R"({"id":"cached","has_content":false,"content_bytes":0,"yjs_state_bytes":0,)"
            R"("db_bytes":0,"cached_for":null,"last_viewed_at":null,"page_type":"document",)"
            R"("dirty":false,"prefetch_attempts":0,"prefetch_failed_at":null})");
  EXPECT_EQ(by_id["meta"]["prefetch_attempts"], 2);
  EXPECT_EQ(by_id["meta"]["prefetch_failed_at"], failed_at);
  EXPECT_EQ(by_id["offline"]["has_content"], false);
  EXPECT_EQ(by_id["offline"]["dirty"], true);
  // Being dirty, the page keeps its count of 60000000 through the eviction.
  EXPECT_EQ(by_id["offline"]["yjs_state_bytes"], 60000000);
}

// ---- local edits
// ---------------------------------------------------------------------------------

TEST(LocalPageEdit, CreateWritesADirtyPageAndQueuesItInOneGo) {
  AppWithDb h;
  json created = h.call_ok("create_page_locally", {{"page_id", "n"},
                                                   {"workspace_id", "w"},
                                                   {"title", "New"},
                                                   {"icon", "📄"},
                                                   {"parent_id", nullptr},
                                                   {"created_by", "u"}});
  // The time is chosen by the command, so the test reads it from the answer, checks its UTC offset
  // and then uses it for the other columns.
  const std::string now = created["created_at"];
  EXPECT_TRUE(now.ends_with("+00:00")) << now;
  EXPECT_EQ(created["updated_at"], now);
  // What remains does not depend on the clock and can be compared as a whole.
  created.erase("created_at");
  created.erase("updated_at");
  EXPECT_EQ(created, json::parse(R"({"id":"n","workspace_id":"w","parent_id":null,"title":"New",
      "icon":"📄","cover_image":"","content":{},"position":0.0,"page_type":"document",
      "page_width":"lg","page_font":"default","created_by":"u","locked_by":null,"locked_at":null,
      "locked_by_name":null,"has_collab_doc":false})"));
  // A new page counts as viewed at the moment it was created. server_updated_at is NULL because no
  // version has come from the service yet.
  EXPECT_EQ(stored(h, "n",
                   "dirty || ' ' || last_viewed_at || ' ' || COALESCE(server_updated_at,"
                   " 'NULL')"),
            "1 " + now + " NULL");
  // The payload has sorted keys and carries an absent parent as an explicit null. created_by goes
  // into the row but not into the queue.
  EXPECT_EQ(queue(h), (std::vector<std::string>{
                          R"(createPage page n {"icon":"📄","parent_id":null,"title":"New",)"
                          R"("workspace_id":"w"} pending)"}));

  // Created again over a cached page, the row is replaced whole.
  h.call_ok("cache_page", {{"page", with_content(page("c"), {{"a", 1}})}});
  // Values that a store from the service would keep; the create must reset them.
  h.exec("UPDATE pages SET yjs_state_bytes = 5, prefetch_attempts = 3 WHERE id = 'c'");
  h.call_ok("create_page_locally", {{"page_id", "c"},
                                    {"workspace_id", "w"},
                                    {"title", "Again"},
                                    {"icon", ""},
                                    {"parent_id", "n"},
                                    {"created_by", "u"}});
  // The counts are back to 0 and the service's date is gone, so nothing of the earlier cached page
  // carries over into the new one.
  EXPECT_EQ(stored(h, "c",
                   "COALESCE(content, 'NULL') || ' ' || content_bytes || ' ' || yjs_state_bytes"
                   " || ' ' || prefetch_attempts || ' ' || COALESCE(server_updated_at, 'NULL')"
                   " || ' ' || parent_id"),
            "NULL 0 0 0 NULL n");
  EXPECT_EQ(queue(h).back(),
            R"(createPage page c {"icon":"","parent_id":"n","title":"Again","workspace_id":"w"})"
            " pending");
}

struct UpdateCase {
  // Also the name of the generated test, so it may hold only letters, digits and underscores.
  std::string name;
  // The `params` of the command. A field set to null counts as not given, as the content-only case
  // shows with its title.
  json patch;
  bool from_service;   // the page has a server_updated_at
  std::string queued;  // the payload queued, or empty for none
  std::string after;   // title|parent_id|position|content|content_bytes after the edit
};

void PrintTo(const UpdateCase& c, std::ostream* os) { *os << c.name; }

// Holds nothing shared: an update changes its page and the queue, so each case opens its own
// database.
class LocalPageUpdate : public ::testing::TestWithParam<UpdateCase> {};

TEST_P(LocalPageUpdate, ChangesTheGivenFieldsAndQueuesAllButContent) {
  const auto& c = GetParam();
  AppWithDb h;
  json original = with_content(page("p", "w", "2024-01-01T00:00:00+00:00"), {{"old", true}});
  original["parent_id"] = "parent";
  h.call_ok("cache_page", {{"page", original}});
  // Leaves the page as one created offline, which has no service version to base an edit on.
  // cached_for is not cleared and is still compared below.
  if (!c.from_service) h.exec("UPDATE pages SET server_updated_at = NULL");
  h.exec("UPDATE pages SET last_viewed_at = 'seen', yjs_state_bytes = 4");

  json answer = h.call_ok("update_page_locally", {{"page_id", "p"}, {"params", c.patch}});
  const std::string now = answer["updated_at"];
  EXPECT_NE(now, "2024-01-01T00:00:00+00:00");
  // Each edit, even an empty patch, moves updated_at and sets dirty. The last view, the yjs count
  // and cached_for stay; the latter still names the version that was fetched, even after the
  // content was changed locally.
  EXPECT_EQ(stored(h, "p",
                   "updated_at || ' ' || dirty || ' ' || last_viewed_at || ' ' ||"
                   " yjs_state_bytes || ' ' || cached_for"),
            now + " 1 seen 4 2024-01-01T00:00:00+00:00");
  EXPECT_EQ(stored(h, "p",
                   "title || '|' || COALESCE(parent_id, 'NULL') || '|' || position || '|' ||"
                   " content || '|' || content_bytes"),
            c.after);
  // An empty `queued` expects an empty queue, not an entry with an empty payload.
  std::vector<std::string> expected;
  if (!c.queued.empty()) expected.push_back("updatePage page p " + c.queued + " pending");
  EXPECT_EQ(queue(h), expected);
}

// base_updated_at is the server_updated_at from before the edit and is left out when that is NULL.
// With parent_id and clear_parent both given, both are queued but the row ends up without a
// parent. Counts are bytes, not characters: {"a":"ä","z":1} has 15 characters and 16 bytes, as ä
// takes two in UTF-8.
INSTANTIATE_TEST_SUITE_P(
    LocalPageEdit, LocalPageUpdate,
    ::testing::Values(
        UpdateCase{"TitleOnAPageFromTheService",
                   {{"title", "New"}},
                   true,
                   R"({"base_updated_at":"2024-01-01T00:00:00+00:00","title":"New"})",
                   R"(New|parent|0.0|{"old":true}|12)"},
        UpdateCase{"TitleOnAPageCreatedOffline",
                   {{"title", "New"}},
                   false,
                   R"({"title":"New"})",
                   R"(New|parent|0.0|{"old":true}|12)"},
        UpdateCase{"ContentOnlyQueuesNothing",
                   {{"content", {{"z", 1}, {"a", "ä"}}}, {"title", nullptr}},
                   true,
                   "",
                   R"(Title|parent|0.0|{"a":"ä","z":1}|16)"},
        UpdateCase{"AnEmptyPatchQueuesNothing", json::object(), true, "",
                   R"(Title|parent|0.0|{"old":true}|12)"},
        UpdateCase{"ClearParentFalseIsQueuedAndChangesNothing",
                   {{"clear_parent", false}},
                   true,
                   R"({"base_updated_at":"2024-01-01T00:00:00+00:00","clear_parent":false})",
                   R"(Title|parent|0.0|{"old":true}|12)"},
        UpdateCase{"ParentAndClearParentLeaveNoParent",
                   {{"parent_id", "other"}, {"clear_parent", true}, {"position", 3}},
                   false,
                   R"({"clear_parent":true,"parent_id":"other","position":3.0})",
                   R"(Title|NULL|3.0|{"old":true}|12)"},
        UpdateCase{"EveryFieldButContentGoesIntoThePayload",
                   {{"title", "T"},
                    {"icon", "I"},
                    {"cover_image", "C"},
                    {"content", json::array()},
                    {"position", 1.5},
                    {"page_width", "full"},
                    {"parent_id", "q"}},
                   false,
                   R"({"cover_image":"C","icon":"I","page_width":"full","parent_id":"q",)"
                   R"("position":1.5,"title":"T"})",
                   "T|q|1.5|[]|2"}),
    [](const auto& info) { return info.param.name; });

TEST(LocalPageEdit, AnUpdateOfAPageThatIsNotCachedLeavesNothingBehind) {
  AppWithDb h;
  EXPECT_EQ(h.call("update_page_locally", {{"page_id", "missing"}, {"params", {{"title", "T"}}}}),
            "err: Query returned no rows");
  // The failed update neither queues an entry for the unknown page nor creates a row for it.
  EXPECT_EQ(queue(h), std::vector<std::string>{});
  EXPECT_EQ(h.value("SELECT count(*) FROM pages"), "0");
}

TEST(LocalPageEdit, DeleteQueuesItsEntryAlsoForAPageThatIsNotCached) {
  AppWithDb h;
  h.call_ok("cache_page", {{"page", page("p")}});
  h.call_ok("cache_page", {{"page", page("child")}});
  // The parent is set directly so that the child stays clean and the queue holds nothing but the
  // deletes.
  h.exec("UPDATE pages SET parent_id = 'p' WHERE id = 'child'");
  EXPECT_EQ(h.call("delete_page_locally", {{"page_id", "p"}}), "ok: null");
  EXPECT_EQ(h.call("delete_page_locally", {{"page_id", "missing"}}), "ok: null");
  // Deleting a page does not delete its children: the child's row stays and no entry is queued for
  // it.
  EXPECT_EQ(ids_of(h, "w"), std::vector<std::string>{"child"});
  EXPECT_EQ(queue(h), (std::vector<std::string>{"deletePage page p {} pending",
                                                "deletePage page missing {} pending"}));
}

// When the queue entry cannot be written, the page change must not stay either.
TEST(LocalPageEdit, AQueueFailureUndoesTheTableChange) {
  AppWithDb h;
  h.call_ok("cache_page", {{"page", page("p")}});
  // Lets the change to `pages` succeed and makes the queue insert fail, so the two can be told
  // apart.
  h.exec(
      "CREATE TRIGGER queue_full BEFORE INSERT ON sync_queue\n"
      "BEGIN SELECT RAISE(ABORT, 'queue is full'); END");

  EXPECT_EQ(h.call("create_page_locally", {{"page_id", "n"},
                                           {"workspace_id", "w"},
                                           {"title", "New"},
                                           {"icon", ""},
                                           {"created_by", "u"}}),
            "err: queue is full");
  EXPECT_EQ(h.call("update_page_locally", {{"page_id", "p"}, {"params", {{"title", "New"}}}}),
            "err: queue is full");
  EXPECT_EQ(h.call("delete_page_locally", {{"page_id", "p"}}), "err: queue is full");
  // One look at the end covers all three commands: a create that stayed would add "n" and a delete
  // that stayed would remove "p". The next check covers the update, which would have left "New 1".
  EXPECT_EQ(ids_of(h, "w"), std::vector<std::string>{"p"});
  EXPECT_EQ(stored(h, "p", "title || ' ' || dirty"), "Title 0");
}

}  // namespace
}  // namespace kelmo
