// The page-cache budget and its eviction, driven through the commands that run it.
#include "pages/page_cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "db/database.h"
#include "support/app_with_db.h"
#include "support/log_capture.h"

namespace kelmo {
namespace {

using testing::AppWithDb;
using testing::LogCapture;

constexpr std::string_view kTarget = "kelmo_desktop_lib::page_cache";
// 50 * MiB is the 52428800 that the stats report as `max_bytes`, so sizes in the cases below read
// directly as shares of the budget.
constexpr std::int64_t MiB = 1048576;

// One cached page with the three counts that the budget adds up. An empty `viewed` is a page
// never viewed.
struct Page {
  std::string id;
  std::int64_t content_bytes = 0;
  std::int64_t yjs_bytes = 0;
  std::int64_t db_bytes = 0;
  std::string viewed = {};
  // `add` writes this one value as `created_at`, `updated_at` and `cached_for`. Eviction uses the
  // update time to break ties between equal view times, so cases that test the tie set it
  // explicitly.
  std::string updated = "2024-01-01T00:00:00+00:00";
  // A dirty page holds local edits: its bytes count towards the total, but eviction must never
  // clear it. The cases use one to fill the budget without adding a candidate.
  bool dirty = false;
  std::int64_t bytes() const { return content_bytes + yjs_bytes + db_bytes; }
};

// Writes the row by plain SQL, so that no command gets a chance to evict while a case is being set
// up. The content is the same short text for every page and the counts are taken from `p` as they
// are, which lets a page stand for 50 MiB without holding it.
void add(AppWithDb& h, const Page& p) {
  h.exec(
      "INSERT INTO pages (id, workspace_id, title, created_by, created_at, updated_at, content,\n"
      "                   cached_for, content_bytes, yjs_state_bytes, db_bytes, last_viewed_at,\n"
      "                   dirty)\n"
      "VALUES (?1, 'w', ?1, 'u', ?2, ?2, '{\"text\":\"cached\"}', ?2, ?3, ?4, ?5, ?6, ?7)",
      {p.id, p.updated, p.content_bytes, p.yjs_bytes, p.db_bytes,
       p.viewed.empty() ? std::optional<std::string>() : std::optional(p.viewed), p.dirty});
}

// "content|content_bytes|yjs|db|cached_for" of a page, NULLs written as NULL.
std::string cache_state(AppWithDb& h, const std::string& id) {
  // Content and `cached_for` are coalesced because joining a NULL with || makes the whole result
  // NULL in SQL, which would hide the counts as well.
  auto row = h.column(
      "SELECT COALESCE(content, 'NULL') || '|' || content_bytes || '|' || yjs_state_bytes || '|'"
      " || db_bytes || '|' || COALESCE(cached_for, 'NULL') FROM pages WHERE id = ?1",
      {id});
  // "missing" differs from `kCleared` too, so a check that a page is not cleared does not by
  // itself prove that its row exists.
  return row.empty() ? "missing" : row.front();
}

// What eviction leaves of a page: content and `cached_for` are NULL and all three counts are zero,
// while the row stays. A cached page of zero bytes still differs from this, since it keeps its
// content and `cached_for`.
const std::string kCleared = "NULL|0|0|0|NULL";

// `evicted` is compared as a JSON array, so it fixes the order of eviction as well as the set of
// pages. An empty `active` means that no page is open.
struct EvictionCase {
  std::string name;
  std::vector<Page> pages;
  std::optional<std::string> active;
  std::vector<std::string> evicted;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name in a failure instead
// of the raw bytes of the struct.
void PrintTo(const EvictionCase& c, std::ostream* os) { *os << c.name; }

class Eviction : public ::testing::TestWithParam<EvictionCase> {};

// Eviction starts only when the total is above 50 MiB, and then frees at least the total minus 40
// MiB, the low-water mark. Candidates are clean pages with bytes that are not open, taken by
// oldest view with never-viewed pages first, then by oldest update.
TEST_P(Eviction, ClearsTheLeastRecentlyViewedCleanPagesDownToTheLowWaterMark) {
  const EvictionCase& c = GetParam();
  AppWithDb h;
  for (const auto& p : c.pages) add(h, p);
  // Sets the open page directly instead of through `mark_page_viewed`, which would also stamp a
  // view time. The open page thus stays never viewed and would be first in line if it were not
  // spared.
  if (c.active) h.active().page_id.with_lock([&](auto& id) { id = c.active; });
  LogCapture log;

  nlohmann::json expected = c.evicted;
  EXPECT_EQ(h.call("evict_page_cache"), "ok: " + expected.dump());

  // Summed from the case's own sizes, all three counts of each evicted page, so the log line is
  // checked against what the pages held before they were cleared.
  std::int64_t freed = 0;
  for (const auto& p : c.pages) {
    const bool evicted = std::find(c.evicted.begin(), c.evicted.end(), p.id) != c.evicted.end();
    if (evicted) {
      freed += p.bytes();
      EXPECT_EQ(cache_state(h, p.id), kCleared) << p.id;
    } else {
      EXPECT_NE(cache_state(h, p.id), kCleared) << p.id;
    }
    // The row has to survive eviction, cleared or not. This also catches a page that vanished,
    // which the "not cleared" check above would let through as "missing".
    EXPECT_EQ(h.value("SELECT count(*) FROM pages WHERE id = ?1", {p.id}), "1") << p.id;
  }
  // Stays empty when nothing is evicted: a run that clears no page must log no INFO line, not one
  // that reports 0 pages.
  std::vector<std::string> info;
  if (!c.evicted.empty()) {
    info.push_back(
        fmt::format("page_cache: evicted {} pages, freeing {} bytes", c.evicted.size(), freed));
  }
  EXPECT_EQ(log.messages(kTarget, "INFO"), info);
  EXPECT_TRUE(log.messages(kTarget, "ERROR").empty());
}

// One byte above: 10485761 + 41943040 = 52428801, so 10485761 must go and `a` alone leaves exactly
// 40 MiB. In the stopping case the total is 52 MiB and the target 12, which a, b and c meet at 4
// each, so `d` stays. In the zero-byte case the total is 60 and the target 20: `zero` is never
// viewed and would come first if it were a candidate, but `yjs` alone meets the target and `db`
// stays. In the last case the target is 22 MiB and the candidates hold only 2.
INSTANTIATE_TEST_SUITE_P(
    PageCache, Eviction,
    ::testing::Values(
        EvictionCase{"AtTheBudgetNothingGoes", {{.id = "a", .content_bytes = 50 * MiB}}, {}, {}},
        EvictionCase{"OneByteAboveFreesTotalMinusLowWater",
                     {{.id = "a", .content_bytes = 10485761, .viewed = "2024-01-01 00:00:00"},
                      {.id = "b", .content_bytes = 41943040, .viewed = "2024-01-02 00:00:00"}},
                     {},
                     {"a"}},
        // Both view forms compare as text: datetime('now') and a local create's RFC 3339.
        EvictionCase{"NeverViewedFirstThenOldestViewThenOldestUpdate",
                     {{.id = "v2a",
                       .content_bytes = 4 * MiB,
                       .viewed = "2024-02-01 10:00:00",
                       .updated = "2024-01-02T00:00:00+00:00"},
                      {.id = "v1", .content_bytes = 4 * MiB, .viewed = "2024-01-05T00:00:00+00:00"},
                      {.id = "n", .content_bytes = 4 * MiB},
                      {.id = "v2b",
                       .content_bytes = 4 * MiB,
                       .viewed = "2024-02-01 10:00:00",
                       .updated = "2024-01-01T00:00:00+00:00"},
                      {.id = "dirty", .content_bytes = 40 * MiB, .dirty = true}},
                     {},
                     {"n", "v1", "v2b", "v2a"}},
        EvictionCase{"StopsAtTheCandidateThatReachesTheTarget",
                     {{.id = "a", .content_bytes = 4 * MiB, .viewed = "2024-01-01 00:00:01"},
                      {.id = "b", .content_bytes = 4 * MiB, .viewed = "2024-01-01 00:00:02"},
                      {.id = "c", .content_bytes = 4 * MiB, .viewed = "2024-01-01 00:00:03"},
                      {.id = "d", .content_bytes = 4 * MiB, .viewed = "2024-01-01 00:00:04"},
                      {.id = "dirty", .content_bytes = 36 * MiB, .dirty = true}},
                     {},
                     {"a", "b", "c"}},
        EvictionCase{"DirtyAndActivePagesAreNeverCleared",
                     {{.id = "dirty", .content_bytes = 30 * MiB, .dirty = true},
                      {.id = "open", .db_bytes = 30 * MiB}},
                     "open",
                     {}},
        EvictionCase{"ZeroBytePagesAreNoCandidatesAndReportedSizesCount",
                     {{.id = "zero"},
                      {.id = "yjs", .yjs_bytes = 20 * MiB, .viewed = "2024-01-01 00:00:00"},
                      {.id = "db", .db_bytes = 5 * MiB, .viewed = "2024-01-02 00:00:00"},
                      {.id = "dirty", .content_bytes = 35 * MiB, .dirty = true}},
                     {},
                     {"yjs"}},
        EvictionCase{"WhenCandidatesDoNotReachTheTargetAllGo",
                     {{.id = "a", .content_bytes = 1 * MiB, .viewed = "2024-01-01 00:00:01"},
                      {.id = "b", .yjs_bytes = 1 * MiB, .viewed = "2024-01-01 00:00:02"},
                      {.id = "dirty", .content_bytes = 60 * MiB, .dirty = true}},
                     {},
                     {"a", "b"}}),
    [](const auto& info) { return info.param.name; });

// An offline edit can commit between the candidate read and a page's clear; the page must keep
// its content and must not be reported. The trigger plays that edit: clearing `a` marks `b`
// dirty, as a local update committing at that moment would.
TEST(PageCache, APageThatBecameDirtyDuringTheEvictionKeepsItsContent) {
  AppWithDb h;
  add(h, {.id = "a", .content_bytes = 10 * MiB, .viewed = "2024-01-01 00:00:01"});
  add(h, {.id = "b", .content_bytes = 10 * MiB, .viewed = "2024-01-01 00:00:02"});
  add(h, {.id = "c", .content_bytes = 10 * MiB, .viewed = "2024-01-01 00:00:03"});
  add(h, {.id = "dirty", .content_bytes = 30 * MiB, .dirty = true});
  // The trigger fires inside the statement that clears `a`, so `b` changes after the candidates
  // were read and before its own turn, with no second thread and no timing involved.
  h.exec(
      "CREATE TRIGGER edit_b AFTER UPDATE OF content ON pages WHEN NEW.id = 'a'\n"
      "BEGIN UPDATE pages SET dirty = 1 WHERE id = 'b'; END");
  LogCapture log;

  // Total 60 MiB, target 20 MiB: a and b would do, but b is dirty by the time it is reached.
  EXPECT_EQ(h.call("evict_page_cache"), R"(ok: ["a","c"])");
  // Content, counts and `cached_for` must all be as `add` wrote them; a clear that checks `dirty`
  // for the content alone would show up here.
  EXPECT_EQ(cache_state(h, "b"), "{\"text\":\"cached\"}|10485760|0|0|2024-01-01T00:00:00+00:00");
  // The bytes of the skipped `b` do not count as freed. After `a` only 10 of the 20 MiB are gone,
  // so the run has to go on to `c`.
  EXPECT_EQ(cache_state(h, "c"), kCleared);
  // Only the pages really cleared are counted: `a` and `c` at 10485760 bytes each give 20971520.
  EXPECT_EQ(log.messages(kTarget, "INFO"),
            std::vector<std::string>{"page_cache: evicted 2 pages, freeing 20971520 bytes"});
}

// The total is 60 MiB and the target 20, so `a` and `b` are due in that order. The error at `b`
// ends the run before anything else is tried, and the command still answers ok with an empty list,
// although `a` was cleared.
TEST(PageCache, AFailingClearStopsTheEvictionAndAnswersNothing) {
  AppWithDb h;
  add(h, {.id = "a", .content_bytes = 10 * MiB, .viewed = "2024-01-01 00:00:01"});
  add(h, {.id = "b", .content_bytes = 10 * MiB, .viewed = "2024-01-01 00:00:02"});
  add(h, {.id = "c", .content_bytes = 40 * MiB, .viewed = "2024-01-01 00:00:03"});
  // RAISE(ABORT) makes the update of `b` fail and undoes that statement only. Its message is what
  // the ERROR line below ends with.
  h.exec(
      "CREATE TRIGGER keep_b BEFORE UPDATE OF content ON pages WHEN OLD.id = 'b'\n"
      "BEGIN SELECT RAISE(ABORT, 'b is held'); END");
  LogCapture log;

  EXPECT_EQ(h.call("evict_page_cache"), "ok: []");
  EXPECT_EQ(cache_state(h, "a"), kCleared);  // cleared before the failure, and stays so
  EXPECT_NE(cache_state(h, "b"), kCleared);
  EXPECT_NE(cache_state(h, "c"), kCleared);
  EXPECT_EQ(log.messages(kTarget, "ERROR"),
            std::vector<std::string>{"page_cache: eviction failed: b is held"});
  // The INFO summary belongs to a run that completes, so the page cleared before the failure is
  // not announced.
  EXPECT_TRUE(log.messages(kTarget, "INFO").empty());
}

// With a pool of one connection, holding that connection is enough to make eviction wait until the
// timeout. The 200 ms keep that wait short.
TEST(PageCache, NoConnectionWithinThePoolsWaitAnswersNothing) {
  db::PoolSettings settings;
  settings.max_size = 1;
  settings.connection_timeout = std::chrono::milliseconds(200);
  AppWithDb h({.pool = settings});
  // Has to live until the end of the test: returned earlier, the connection would be free for the
  // eviction and nothing would time out. Being declared after `h`, it is also destroyed before it.
  auto held = h.pool().get();
  ASSERT_TRUE(held);
  LogCapture log;

  // Called directly with the pool and no open page. A pool that gives no connection leads to an
  // empty list and an ERROR line, not to an exception.
  EXPECT_TRUE(pages::evict_page_cache_if_needed(h.pool(), std::nullopt).empty());
  EXPECT_EQ(log.messages(kTarget, "ERROR"),
            std::vector<std::string>{
                "page_cache: pool unavailable for eviction: timed out waiting for connection"});
}

TEST(PageCache, StoringAPageEvictsOthersButSparesTheOpenPage) {
  AppWithDb h;
  add(h, {.id = "open", .content_bytes = 30 * MiB});
  add(h, {.id = "old", .content_bytes = 15 * MiB, .viewed = "2024-01-01 00:00:00"});
  // Going through the command does two things: it makes "open" the open page and gives it a view
  // time later than that of "old".
  h.call_ok("mark_page_viewed", {{"page_id", "open"}});

  // The new page takes the total to 51 MiB + 11 bytes; being never viewed, it goes first.
  nlohmann::json page = {{"id", "new"},
                         {"workspace_id", "w"},
                         {"updated_at", "2024-03-01T00:00:00+00:00"},
                         {"content", {{"blob", std::string(6 * MiB, 'x')}}}};
  // `cache_page` answers with the ids it evicted, which can include the page just stored. The
  // target is 11 MiB + 11 bytes: "new" frees 6 MiB + 11, and "old" with its 15 MiB covers the
  // remaining 5.
  EXPECT_EQ(h.call("cache_page", {{"page", page}}), R"(ok: ["new","old"])");
  EXPECT_NE(cache_state(h, "open"), kCleared);
}

TEST(PageCache, APoisonedActivePageLockSparesNoPage) {
  AppWithDb h;
  add(h, {.id = "open", .content_bytes = 51 * MiB});
  // The id has to be set before the lock is poisoned. The lock then still holds "open", and the
  // test shows that this value is not used.
  h.active().page_id.with_lock([](auto& id) { id = "open"; });
  h.active().page_id.poison();

  // A poisoned lock reads as no open page instead of as an error. Eviction therefore treats "open"
  // like any other clean page, and with 51 MiB it is cleared.
  EXPECT_EQ(pages::active_page_id(h.active()), std::nullopt);
  EXPECT_EQ(h.call("evict_page_cache"), R"(ok: ["open"])");
}

TEST(PageCache, HeadroomAndStatsReportTheTotalOverAllWorkspaces) {
  AppWithDb h;
  EXPECT_EQ(h.call("get_page_cache_headroom"), "ok: 52428800");
  EXPECT_EQ(h.call("get_page_cache_stats"),
            R"(ok: {"total_bytes":0,"max_bytes":52428800,"page_count":0,"cached_count":0})");

  add(h, {.id = "a", .content_bytes = 100, .yjs_bytes = 20, .db_bytes = 3});
  // Removes the content but leaves the counts. The page's 123 bytes still belong to the total and
  // the row to `page_count`, while `cached_count` takes only pages with content.
  h.exec("UPDATE pages SET content = NULL WHERE id = 'a'");
  add(h, {.id = "b", .content_bytes = 1000});
  // Moves `b` to another workspace to show that the budget is shared by all of them: 123 + 1000 =
  // 1123 bytes, which leaves 52428800 - 1123 = 52427677.
  h.exec("UPDATE pages SET workspace_id = 'other' WHERE id = 'b'");
  EXPECT_EQ(h.call("get_page_cache_headroom"), "ok: 52427677");
  EXPECT_EQ(h.call("get_page_cache_stats"),
            R"(ok: {"total_bytes":1123,"max_bytes":52428800,"page_count":2,"cached_count":1})");

  // Above the budget there is no headroom, and nothing is evicted by asking.
  add(h, {.id = "c", .content_bytes = 50 * MiB});
  // The total is now 50 MiB + 1123 bytes. Headroom stops at zero and does not turn negative.
  EXPECT_EQ(h.call("get_page_cache_headroom"), "ok: 0");
  EXPECT_EQ(h.value("SELECT count(*) FROM pages WHERE content_bytes > 0"), "3");
}

// A kelmo.db that lacks some of the program's additions to the schema (the kept total, its
// triggers, the eviction index), as another program or version may leave it, is served with
// its tables as they are: the budget is summed from the pages and still kept.
TEST(PageCache, AFileWithoutTheProgramsAdditionsIsSummedFromThePages) {
  // The triggers are dropped along with the table, so that no trigger is left to write to a table
  // that is gone.
  const std::string drop_total =
      "DROP TRIGGER page_cache_total_before_insert; DROP TRIGGER page_cache_total_insert;\n"
      "DROP TRIGGER page_cache_total_delete; DROP TRIGGER page_cache_total_update;\n"
      "DROP TABLE page_cache_total;\n";
  const struct {
    std::string what;
    // SQL run on a complete, freshly created database file before the application opens it.
    std::string strip;
    // After start-up: the version, and the additions' objects left in the file.
    std::string version;
    // Names in the order of the query's ORDER BY, since the two lists are compared element by
    // element. Version 6 is brought to 7 and gets its index back, but not the kept total; version
    // 99 is left as it is.
    std::vector<std::string> additions;
  } cases[] = {
      {"an unknown version",
       drop_total + "DROP INDEX idx_pages_eviction; PRAGMA user_version=99;",
       "99",
       {}},
      {"version 6 without them",
       drop_total + "DROP INDEX idx_pages_eviction; PRAGMA user_version=6;",
       "7",
       {"idx_pages_eviction"}},
      // The table left without one of the triggers that keep it goes stale: it is not read.
      {"a trigger missing",
       "DROP TRIGGER page_cache_total_update;",
       "7",
       {"idx_pages_eviction", "page_cache_total", "page_cache_total_before_insert",
        "page_cache_total_delete", "page_cache_total_insert"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture log;
    // Creates the file in full, strips it and lets go of the connection and the pool when the
    // lambda ends, before the application opens the same file. A failing ASSERT here leaves only
    // the lambda, not the test.
    AppWithDb h({.before_open = [&](const std::filesystem::path& data_dir) {
      auto pool = db::init_database(data_dir);
      ASSERT_TRUE(pool) << pool.error().message;
      auto conn = (*pool)->get();
      ASSERT_TRUE(conn);
      ASSERT_TRUE((*conn)->execute_batch(c.strip));
    }});
    EXPECT_EQ(h.value("PRAGMA user_version"), c.version);
    EXPECT_EQ(h.column("SELECT name FROM sqlite_master WHERE name GLOB 'page_cache_total*' "
                       "OR name GLOB 'idx_pages_evict*' ORDER BY name"),
              c.additions);

    add(h, {.id = "a", .content_bytes = 30 * MiB, .viewed = "2024-01-02 00:00:00"});
    // 20 MiB - 100 + 20 + 3 makes `b` 77 bytes short of 20 MiB. With the 30 MiB of `a` the total
    // is 52428723, hence the headroom of 77. The view time of `b` is the older one, so it goes
    // before `a`.
    add(h, {.id = "b",
            .content_bytes = 20 * MiB - 100,
            .yjs_bytes = 20,
            .db_bytes = 3,
            .viewed = "2024-01-01 00:00:00"});
    EXPECT_EQ(h.call("get_page_cache_headroom"), "ok: 77");
    EXPECT_EQ(
        h.call("get_page_cache_stats"),
        R"(ok: {"total_bytes":52428723,"max_bytes":52428800,"page_count":2,"cached_count":2})");

    // 211 bytes more pass the budget: the new page (never viewed) goes first, then the oldest
    // view, which reaches the low-water mark.
    nlohmann::json page = {{"id", "new"},
                           {"workspace_id", "w"},
                           {"updated_at", "2024-03-01T00:00:00+00:00"},
                           {"content", {{"blob", std::string(200, 'x')}}}};
    // 52428723 + 211 = 52428934 is 134 bytes above the budget. Clearing "new" brings back
    // 52428723, still above 40 MiB, and clearing `b` leaves the 31457280 of `a`.
    EXPECT_EQ(h.call("cache_page", {{"page", page}}), R"(ok: ["new","b"])");
    EXPECT_EQ(h.call("get_page_cache_headroom"), "ok: 20971520");
    EXPECT_EQ(
        h.call("get_page_cache_stats"),
        R"(ok: {"total_bytes":31457280,"max_bytes":52428800,"page_count":3,"cached_count":1})");
    EXPECT_EQ(log.messages(kTarget, "ERROR"), std::vector<std::string>{});
    // SQLite words a missing table, column or index as "no such ...". Searching the lines of every
    // target shows whether a query ran into one of the dropped objects and the error was merely
    // logged.
    for (const auto& line : log.lines()) EXPECT_EQ(line.find("no such"), std::string::npos) << line;
  }
}

// The kept total against the sum it stands for, after every step of a case: each step is a
// command through the call helper or a statement written by hand, and none may leave the two
// apart, whichever way it adds, changes, replaces or removes rows.
struct TotalStep {
  std::string label;
  std::function<void(AppWithDb&)> run;
};

// Name and arguments are captured by value because the step is stored in a test parameter and runs
// long after this call returns. The "ok: " check keeps a refused command from passing as a step
// that left the total correct.
TotalStep command(std::string name, nlohmann::json args) {
  return {name,
          [name, args](AppWithDb& h) { EXPECT_TRUE(h.call(name, args).starts_with("ok: ")); }};
}

TotalStep statement(std::string sql) {
  return {sql, [sql](AppWithDb& h) { h.exec(sql); }};
}

// The statement must throw, and the sum is still compared afterwards: SQLite undoes the whole
// failed statement, and whatever it had added to the kept total has to be undone with it.
TotalStep failing_statement(std::string sql) {
  return {sql, [sql](AppWithDb& h) { EXPECT_ANY_THROW(h.exec(sql)); }};
}

// The JSON around the text takes 11 characters, so a `content_size` of 100 gives 111 bytes of
// content.
nlohmann::json stored_page(const std::string& id, std::size_t content_size,
                           const std::string& updated = "2024-03-01T00:00:00+00:00") {
  return {{"id", id},
          {"workspace_id", "w"},
          {"updated_at", updated},
          {"content", {{"text", std::string(content_size, 'x')}}}};
}

// A new time stamp for the page "n" (its content stays) and a page "m" not cached before.
nlohmann::json summaries() {
  nlohmann::json n = {{"id", "n"}, {"workspace_id", "w"}, {"updated_at", "later"}};
  nlohmann::json m = {{"id", "m"}, {"workspace_id", "w"}, {"content_bytes", 40}};
  return nlohmann::json::array({n, m});
}

struct TotalCase {
  std::string name;
  std::vector<Page> pages;
  std::vector<TotalStep> steps;
};

void PrintTo(const TotalCase& c, std::ostream* os) { *os << c.name; }

class KeptTotal : public ::testing::TestWithParam<TotalCase> {};

// All steps of a case run on one database and build on each other. Comparing after each one names
// the step that broke the total, where a check at the end could miss two errors that cancel out.
TEST_P(KeptTotal, EqualsTheSumOfEveryPageAfterEachStep) {
  const TotalCase& c = GetParam();
  AppWithDb h;
  for (const auto& p : c.pages) add(h, p);
  const auto expect_sum = [&h](const std::string& after) {
    // The reference sum is read from the rows, independently of the command under test. SUM over
    // no rows is NULL, so COALESCE gives the 0 expected once every page is deleted.
    const std::string sum =
        h.value("SELECT COALESCE(SUM(content_bytes + yjs_state_bytes + db_bytes), 0) FROM pages");
    EXPECT_EQ(h.call_ok("get_page_cache_stats")["total_bytes"].dump(), sum) << "after " << after;
  };
  // Checked once before the first step, so that an error in counting the inserted pages is not
  // blamed on that step.
  expect_sum("the pages were added");
  for (const auto& step : c.steps) {
    step.run(h);
    expect_sum(step.label);
  }
}

// With recursive triggers off, SQLite runs no delete trigger for a row that REPLACE removes, so a
// total kept by insert and delete triggers alone would still hold the old row's bytes. The
// hand-written case starts at 11 + 22 + 30 = 63. Its two-row insert fails on the duplicate `c`
// after `d` went in, so the 5 bytes of `d` must disappear again. `c` is dirty, survives the last
// delete and ends at 30 * 3 + 0 + 1 = 91.
INSTANTIATE_TEST_SUITE_P(
    PageCache, KeptTotal,
    ::testing::Values(
        TotalCase{
            "StoresRefreshesAndReportedSizes",
            {{.id = "old", .content_bytes = 700, .yjs_bytes = 30}},
            {command("cache_page", {{"page", stored_page("n", 100)}}),
             command("cache_page", {{"page", stored_page("n", 5000)}}),
             command("record_yjs_state_bytes", {{"page_id", "n"}, {"bytes", 500}}),
             command("record_db_bytes", {{"page_id", "n"}, {"bytes", 70}}),
             command("record_db_bytes", {{"page_id", "n"}, {"bytes", 0}}),
             command("cache_page_meta", {{"workspace_id", "w"}, {"summaries", summaries()}}),
             // The refresh drops the clean pages of the workspace that it does not list.
             command("cache_pages", {{"workspace_id", "w"},
                                     {"pages", nlohmann::json::array({stored_page("m", 300)})}})}},
        TotalCase{"LocalEditsAndALocalCreateThatReplacesACachedPage",
                  {{.id = "cached", .content_bytes = 100, .yjs_bytes = 20, .db_bytes = 3},
                   {.id = "edited", .content_bytes = 50, .dirty = true}},
                  {command("create_page_locally", {{"page_id", "fresh"},
                                                   {"workspace_id", "w"},
                                                   {"title", "Fresh"},
                                                   {"icon", ""},
                                                   {"created_by", "u"}}),
                   command("update_page_locally",
                           {{"page_id", "fresh"}, {"params", {{"content", {{"t", "abc"}}}}}}),
                   command("create_page_locally", {{"page_id", "cached"},
                                                   {"workspace_id", "w"},
                                                   {"title", "Again"},
                                                   {"icon", ""},
                                                   {"created_by", "u"}}),
                   // A page with local edits keeps them: the store changes nothing.
                   command("cache_page", {{"page", stored_page("edited", 900)}}),
                   command("delete_page_locally", {{"page_id", "fresh"}})}},
        TotalCase{"EvictionADatabaseDeleteAndSignOut",
                  {{.id = "a", .content_bytes = 30 * MiB, .viewed = "2024-01-01 00:00:00"},
                   {.id = "b", .content_bytes = 25 * MiB, .viewed = "2024-01-02 00:00:00"}},
                  {command("evict_page_cache", nlohmann::json::object()),
                   command("create_database_locally", {{"database_id", "d"},
                                                       {"page_id", "dp"},
                                                       {"workspace_id", "w"},
                                                       {"title", "D"},
                                                       {"name_property_id", "np"},
                                                       {"default_view_id", "dv"},
                                                       {"created_by", "u"}}),
                   command("record_db_bytes", {{"page_id", "dp"}, {"bytes", 4096}}),
                   statement("DELETE FROM pages WHERE id = (SELECT page_id FROM databases "
                             "WHERE id = 'd'); DELETE FROM databases WHERE id = 'd'"),
                   command("clear_local_cache", nlohmann::json::object())}},
        // Statements no command uses today, so that the total holds whatever writes the rows:
        // replacing several rows at once (with recursive triggers off, as every connection has
        // them, and on), inserts that are ignored or fail, updates of other columns.
        TotalCase{
            "HandWrittenStatements",
            {{.id = "a", .content_bytes = 10, .yjs_bytes = 1},
             {.id = "b", .content_bytes = 20, .db_bytes = 2},
             {.id = "c", .content_bytes = 30, .dirty = true}},
            {statement("INSERT OR REPLACE INTO pages (id, workspace_id, created_by, "
                       "created_at, updated_at, content_bytes) VALUES "
                       "('a', 'w', 'u', 't', 't', 1000), ('new', 'w', 'u', 't', 't', 7)"),
             statement("PRAGMA recursive_triggers = ON;"
                       "INSERT OR REPLACE INTO pages (id, workspace_id, created_by, "
                       "created_at, updated_at, db_bytes) VALUES ('b', 'w', 'u', 't', 't', 5);"
                       "PRAGMA recursive_triggers = OFF;"),
             statement("INSERT OR REPLACE INTO pages SELECT * FROM pages"),
             statement("INSERT OR IGNORE INTO pages (id, workspace_id, created_by, "
                       "created_at, updated_at, content_bytes) VALUES "
                       "('c', 'w', 'u', 't', 't', 99999)"),
             failing_statement("INSERT INTO pages (id, workspace_id, created_by, created_at, "
                               "updated_at, content_bytes) VALUES "
                               "('d', 'w', 'u', 't', 't', 5), ('c', 'w', 'u', 't', 't', 5)"),
             failing_statement("UPDATE pages SET yjs_state_bytes = NULL WHERE id = 'a'"),
             statement("UPDATE pages SET title = 'T', content = NULL"),
             statement("UPDATE pages SET content_bytes = content_bytes * 3, db_bytes = 1"),
             statement("DELETE FROM pages WHERE dirty = 0")}}),
    [](const auto& info) { return info.param.name; });

// Pairs a command with the `pages` column it has to write. The column name is pasted into the SQL
// text of the test, since a bound parameter cannot stand for a column.
struct ByteReport {
  std::string command;
  std::string column;
};

void PrintTo(const ByteReport& r, std::ostream* os) { *os << r.command; }

class ByteReports : public ::testing::TestWithParam<ByteReport> {};

// A report only stores a number. Even 60 MiB, which is above the whole budget, starts no eviction;
// that is left to other commands.
TEST_P(ByteReports, SetTheColumnRefuseNegativesAndNeverEvict) {
  const auto& r = GetParam();
  AppWithDb h;
  add(h, {.id = "p", .content_bytes = 10});
  const std::string read = "SELECT " + r.column + " FROM pages WHERE id = 'p'";

  EXPECT_EQ(h.call(r.command, {{"page_id", "p"}, {"bytes", -1}}),
            "err: bytes must not be negative");
  EXPECT_EQ(h.call(r.command, {{"page_id", "p"}, {"bytes", 60 * MiB}}), "ok: null");
  EXPECT_EQ(h.value(read), std::to_string(60 * MiB));  // above the budget, and still cached
  EXPECT_EQ(h.call(r.command, {{"page_id", "p"}, {"bytes", 0}}), "ok: null");
  EXPECT_EQ(h.value(read), "0");
  // An id without a row is accepted silently: no row changes and the caller gets no error.
  EXPECT_EQ(h.call(r.command, {{"page_id", "nowhere"}, {"bytes", 5}}), "ok: null");
  // Eviction would have set this count to zero, so the 10 shows that no report cleared the page or
  // wrote to the wrong column.
  EXPECT_EQ(h.value("SELECT content_bytes FROM pages WHERE id = 'p'"), "10");
}

INSTANTIATE_TEST_SUITE_P(PageCache, ByteReports,
                         ::testing::Values(ByteReport{"record_yjs_state_bytes", "yjs_state_bytes"},
                                           ByteReport{"record_db_bytes", "db_bytes"}));

TEST(PageCache, MarkPageViewedStampsThePageAndMakesItTheOpenOne) {
  AppWithDb h;
  add(h, {.id = "p"});
  EXPECT_EQ(h.call("mark_page_viewed", {{"page_id", ""}}), "err: page_id is required");
  // The empty id is refused before the open page is touched, so it does not replace the current
  // one with an empty string.
  EXPECT_EQ(pages::active_page_id(h.active()), std::nullopt);

  EXPECT_EQ(h.call("mark_page_viewed", {{"page_id", "p"}}), "ok: null");
  // Matches a date, a space and a time in whole seconds, the form of SQLite's datetime('now').
  // Eviction compares view times as text, so the form matters for the order.
  EXPECT_EQ(h.value("SELECT last_viewed_at GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9] "
                    "[0-9][0-9]:[0-9][0-9]:[0-9][0-9]' FROM pages WHERE id = 'p'"),
            "1");
  EXPECT_EQ(pages::active_page_id(h.active()), "p");

  // A page that is not cached still becomes the open one.
  EXPECT_EQ(h.call("mark_page_viewed", {{"page_id", "elsewhere"}}), "ok: null");
  EXPECT_EQ(pages::active_page_id(h.active()), "elsewhere");

  // A poisoned lock fails the call, after the time stamp is written.
  h.exec("UPDATE pages SET last_viewed_at = NULL");
  // The view time was set back to NULL just above, so a value found at the end can come only from
  // the failing call and not from the earlier one.
  h.active().page_id.poison();
  EXPECT_EQ(h.call("mark_page_viewed", {{"page_id", "p"}}),
            "err: poisoned lock: another task failed inside");
  // The stamp is written before the lock is taken and is not rolled back when the lock fails, so
  // an error from this command does not mean that nothing changed.
  EXPECT_NE(h.value("SELECT last_viewed_at FROM pages WHERE id = 'p'"), "NULL");
}

}  // namespace
}  // namespace kelmo
