// The workspace, user and favorites commands and the cache reset, through the router on a real
// kelmo.db: refreshes that replace a whole set or nothing, the reads, the offline favorite edits
// with their queue entries, and sign-out's reset.
#include "workspace/commands.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "support/app_with_db.h"

namespace kelmo {
namespace {

using nlohmann::json;
using testing::AppWithDb;
using Rows = std::vector<std::string>;

// Joins the columns of a row into one text that is easy to compare. In SQLite a NULL would turn
// the whole text into NULL, so nothing between two bars means an empty string. Sorting by id keeps
// the result independent of insertion order.
constexpr std::string_view WORKSPACE_ROWS_SQL =
    "SELECT id || '|' || name || '|' || slug || '|' || owner_id || '|' || role || '|' ||"
    " created_at || '|' || updated_at FROM workspaces ORDER BY id";
constexpr std::string_view USER_ROWS_SQL =
    "SELECT id || '|' || email || '|' || name || '|' || is_admin FROM local_user ORDER BY id";
// The position comes out as a real number, so a 3 sent as an integer reads "3.0" here.
constexpr std::string_view FAVORITE_ROWS_SQL =
    "SELECT id || '|' || page_id || '|' || position || '|' || page_type || '|' || created_at"
    " FROM favorites ORDER BY id";
// Sorted by id, so the rows stand in the order in which the edits were queued.
constexpr std::string_view QUEUE_SQL =
    "SELECT operation || ' ' || entity_type || ' ' || entity_id || ' ' || payload || ' ' ||"
    " status FROM sync_queue ORDER BY id";

// Sets only three fields. The commands fill in the rest, for example "document" as the page type.
json favorite(std::string id, std::string page, double position = 0) {
  return {{"id", std::move(id)}, {"page_id", std::move(page)}, {"position", position}};
}

// A cache that already holds one workspace, one user and one favorite, so that a refresh that
// fails can be seen to leave them.
void store_old_sets(AppWithDb& h) {
  // The extra pair of braces makes this a list with one record; cache_user below takes a single
  // record and has one pair fewer.
  h.call_ok("cache_workspaces", {{"workspaces", {{{"id", "old"}, {"name", "Old"}}}}});
  h.call_ok("cache_user", {{"user", {{"id", "old"}}}});
  h.call_ok("cache_favorites",
            {{"favorites", {{{"id", "old"}, {"page_id", "p0"}, {"created_at", "then"}}}}});
}

TEST(WorkspaceCache, ARefreshReplacesTheWholeSetOrLeavesItAsItWas) {
  // One command run on a cache filled by store_old_sets, with the exact answer and the rows that
  // the table must hold afterwards.
  struct Case {
    std::string_view what;
    std::string_view command;
    json args;
    std::string answer;
    std::string_view rows_sql;
    Rows rows;
    // Run after the old sets are stored and before the command; empty when a case needs no
    // preparation.
    std::string_view setup_sql = "";
  };
  // What store_old_sets leaves behind. Fields it did not send are stored as empty text, is_admin
  // as 0 and page_type as "document". A refused refresh must leave exactly these rows.
  const Rows old_workspaces = {"old|Old|||||"};
  const Rows old_user = {"old|||0"};
  const Rows old_favorites = {"old|p0|0.0|document|then"};
  // Two workspaces with one id are allowed and the later wins, while two favorites with one id
  // fail the whole refresh. A text field may be left out but not sent as null. A record may also
  // be a plain array in field order, as in the "Renamed" case. The refuse_c trigger stops the
  // third insert after "a" and "b" went in; ABORT undoes only that one statement, so the return of
  // the old row shows that a transaction surrounds the whole refresh.
  const std::vector<Case> cases = {
      {"an empty list empties the table",
       "cache_workspaces",
       {{"workspaces", json::array()}},
       "ok: null",
       WORKSPACE_ROWS_SQL,
       {}},
      {"of two records with one id the later stays",
       "cache_workspaces",
       {{"workspaces", {{{"id", "a"}, {"name", "First"}}, {{"id", "a"}, {"name", "Second"}}}}},
       "ok: null",
       WORKSPACE_ROWS_SQL,
       {"a|Second|||||"}},
      {"an element that is no record writes nothing",
       "cache_workspaces",
       {{"workspaces", {{{"id", "a"}}, "x"}}},
       "err: invalid args `workspaces` for command `cache_workspaces`: invalid type: string "
       "\"x\", expected struct WorkspaceRecord",
       WORKSPACE_ROWS_SQL,
       old_workspaces},
      {"a null text field is refused",
       "cache_workspaces",
       {{"workspaces", {{{"id", "a"}, {"slug", nullptr}}}}},
       "err: invalid args `workspaces` for command `cache_workspaces`: invalid type: null, "
       "expected a string",
       WORKSPACE_ROWS_SQL,
       old_workspaces},
      {"a write that fails part-way rolls the refresh back",
       "cache_workspaces",
       {{"workspaces", {{{"id", "a"}}, {{"id", "b"}}, {{"id", "c"}}}}},
       "err: c refused",
       WORKSPACE_ROWS_SQL,
       old_workspaces,
       "CREATE TRIGGER refuse_c BEFORE INSERT ON workspaces WHEN NEW.id = 'c'\n"
       "BEGIN SELECT RAISE(ABORT, 'c refused'); END"},
      {"one workspace is added beside the others",
       "cache_workspace",
       {{"workspace", {{"id", "a"}, {"name", "A"}, {"role", "member"}}}},
       "ok: null",
       WORKSPACE_ROWS_SQL,
       {"a|A|||member||", "old|Old|||||"}},
      {"one workspace replaces the one of its id",
       "cache_workspace",
       {{"workspace", {"old", "Renamed", "s", "o", "owner", "c", "u"}}},
       "ok: null",
       WORKSPACE_ROWS_SQL,
       {"old|Renamed|s|o|owner|c|u"}},
      {"a user with only an id",
       "cache_user",
       {{"user", {{"id", "u"}}}},
       "ok: null",
       USER_ROWS_SQL,
       {"u|||0"}},
      {"another user leaves only the new one",
       "cache_user",
       {{"user", {{"id", "u"}, {"email", "e"}, {"name", "N"}, {"is_admin", true}}}},
       "ok: null",
       USER_ROWS_SQL,
       {"u|e|N|1"}},
      {"is_admin given as a number is refused",
       "cache_user",
       {{"user", {{"id", "u"}, {"is_admin", 1}}}},
       "err: invalid args `user` for command `cache_user`: invalid type: integer `1`, expected "
       "a boolean",
       USER_ROWS_SQL,
       old_user},
      {"favorites are stored as sent",
       "cache_favorites",
       {{"favorites",
         {{{"id", "f"},
           {"page_id", "p"},
           {"position", 3},
           {"page_type", "database"},
           {"created_at", "t"}}}}},
       "ok: null",
       FAVORITE_ROWS_SQL,
       {"f|p|3.0|database|t"}},
      {"two favorites of one id fail the refresh",
       "cache_favorites",
       {{"favorites", {favorite("f", "p"), favorite("f", "q")}}},
       "err: UNIQUE constraint failed: favorites.id",
       FAVORITE_ROWS_SQL,
       old_favorites},
      {"a favorite without its page is refused",
       "cache_favorites",
       {{"favorites", {{{"id", "f"}}}}},
       "err: invalid args `favorites` for command `cache_favorites`: missing field `page_id`",
       FAVORITE_ROWS_SQL,
       old_favorites},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new database for each case, so a trigger or a replaced set does not reach the next one.
    AppWithDb h;
    store_old_sets(h);
    // Must follow store_old_sets, so that a trigger acts on the tested command and not on the
    // preparation.
    if (!c.setup_sql.empty()) h.exec(c.setup_sql);
    EXPECT_EQ(h.call(c.command, c.args), c.answer);
    // Checked for refused commands too, where an error answer alone would not prove that the table
    // is unchanged.
    EXPECT_EQ(h.column(c.rows_sql), c.rows);
  }
}

TEST(WorkspaceCache, ReadsAnswerWhatWasStoredAndFailWhenOneRecordIsMissing) {
  struct Step {
    std::string_view command;
    json args;
    std::string answer;
  };
  // The steps build on each other and their order matters: the first four read an empty cache,
  // later ones read what was stored just before. Asking for one missing record is an error, while
  // an empty list is a normal answer. Favorites come back with "a" at 0.5 before "b" at 2,
  // although "b" was sent first.
  const std::vector<Step> steps = {
      {"get_cached_user", json::object(), "err: Query returned no rows"},
      {"get_cached_workspace", {{"workspace_id", "1"}}, "err: Query returned no rows"},
      {"get_cached_workspaces", json::object(), "ok: []"},
      {"get_cached_favorites", json::object(), "ok: []"},

      {"cache_user",
       {{"user",
         {{"id", "u"},
          {"email", "e@x"},
          {"name", "Ada"},
          {"is_admin", true},
          {"created_at", "2024-01-01"},
          {"updated_at", "2024-02-02"}}}},
       "ok: null"},
      // The user's time stamps are not kept.
      {"get_cached_user", json::object(),
       R"(ok: {"id":"u","email":"e@x","name":"Ada","is_admin":true,"created_at":"",)"
       R"("updated_at":""})"},

      {"cache_workspaces",
       {{"workspaces",
         {{{"id", "1"}, {"name", "beta"}},
          {{"id", "2"}, {"name", "Zeta"}},
          {"3", "alpha", "a", "o", "owner", "c", "u"}}}},
       "ok: null"},
      // Byte order: an upper-case name before every lower-case one.
      {"get_cached_workspaces", json::object(),
       R"(ok: [{"id":"2","name":"Zeta","slug":"","owner_id":"","role":"","created_at":"",)"
       R"("updated_at":""},{"id":"3","name":"alpha","slug":"a","owner_id":"o","role":"owner",)"
       R"("created_at":"c","updated_at":"u"},{"id":"1","name":"beta","slug":"","owner_id":"",)"
       R"("role":"","created_at":"","updated_at":""}])"},
      {"get_cached_workspace",
       {{"workspace_id", "3"}},
       R"(ok: {"id":"3","name":"alpha","slug":"a","owner_id":"o","role":"owner",)"
       R"("created_at":"c","updated_at":"u"})"},
      {"get_cached_workspace", {{"workspace_id", "4"}}, "err: Query returned no rows"},

      {"cache_favorites",
       {{"favorites",
         {favorite("b", "p2", 2),
          {{"id", "a"},
           {"user_id", "u"},
           {"page_id", "p1"},
           {"position", 0.5},
           {"page_title", "T"},
           {"page_icon", "i"},
           {"page_workspace_id", "1"},
           {"created_at", "c"}}}}},
       "ok: null"},
      {"get_cached_favorites", json::object(),
       R"(ok: [{"id":"a","user_id":"u","page_id":"p1","position":0.5,"page_title":"T",)"
       R"("page_icon":"i","page_type":"document","page_workspace_id":"1","created_at":"c"},)"
       R"({"id":"b","user_id":"","page_id":"p2","position":2.0,"page_title":"","page_icon":"",)"
       R"("page_type":"document","page_workspace_id":"","created_at":""}])"},
  };
  // Stands outside the loop on purpose, because all steps share this one database.
  AppWithDb h;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.command);
    EXPECT_EQ(h.call(step.command, step.args), step.answer);
  }
}

// ---- favorites changed offline -----------------------------------------------------------

const std::regex RFC3339_UTC(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)");

TEST(FavoriteEdits, ANewFavoriteGoesAfterTheLastAndQueuesExactlyOneEntry) {
  struct Case {
    std::vector<double> positions;  // of the favorites cached before
    double expected;
  };
  // The new position is the highest one plus 1, so 1, 2 and 7.5 give 8.5, and an empty list gives
  // 1. The case of -4 giving -3 shows that 0 is not taken as a lower limit once a favorite exists.
  const std::vector<Case> cases = {{{}, 1}, {{1}, 2}, {{1, 2, 7.5}, 8.5}, {{-4}, -3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.positions));
    AppWithDb h;
    // Starts as an array so that a case without positions sends an empty list and not null.
    json cached = json::array();
    for (std::size_t i = 0; i < c.positions.size(); ++i) {
      // Ids e0, e1 and so on, all on page "q", so they clash with neither the id nor the page of
      // the new favorite.
      cached.push_back(favorite("e" + std::to_string(i), "q", c.positions[i]));
    }
    h.call_ok("cache_favorites", {{"favorites", cached}});

    // The front end sends position 0 and an empty time; the answer carries what was stored.
    json sent = favorite("new", "p");
    sent["created_at"] = "";
    sent["page_title"] = "Plans";
    json answer = h.call_ok("add_favorite_locally", {{"favorite", sent}});
    EXPECT_EQ(answer["position"], c.expected);
    // Fields that the command does not set itself come back as they were sent.
    EXPECT_EQ(answer["page_title"], "Plans");
    const std::string created_at = answer["created_at"].get<std::string>();
    // The whole text must match: a time with offset +00:00 and either no fraction or one of 3, 6
    // or 9 digits.
    EXPECT_TRUE(std::regex_match(created_at, RFC3339_UTC)) << created_at;
    EXPECT_EQ(h.value("SELECT position FROM favorites WHERE id = 'new'"),
              fmt::format("{}", c.expected));
    // The answer must carry the very time that was stored, not a second reading of the clock.
    EXPECT_EQ(h.value("SELECT created_at FROM favorites WHERE id = 'new'"), created_at);
    // A single row also shows that cache_favorites queued nothing. The entry names the favorite's
    // id, and its payload holds only the page.
    EXPECT_EQ(h.column(QUEUE_SQL), Rows{R"(addFavorite favorite new {"page_id":"p"} pending)"});
  }
}

TEST(FavoriteEdits, AddingAnIdAgainReplacesItsFavoriteAfterCountingItsOldPosition) {
  AppWithDb h;
  // The favorite to be added again holds the highest position, 5; the other one is at 2.
  h.call_ok("cache_favorites", {{"favorites", {favorite("f", "p", 5), favorite("g", "q", 2)}}});
  json answer = h.call_ok("add_favorite_locally", {{"favorite", favorite("f", "r")}});
  // The old row of "f" still counts when the highest position is looked up, so the result is 5 + 1
  // = 6. Had it been deleted first, the result would be 2 + 1 = 3.
  EXPECT_EQ(answer["position"], 6.0);
  EXPECT_EQ(h.column("SELECT id || ' ' || page_id || ' ' || position FROM favorites ORDER BY id"),
            (Rows{"f r 6.0", "g q 2.0"}));
  // Replacing a favorite is queued as a plain add, with no removal of the old page "p" before it.
  EXPECT_EQ(h.column(QUEUE_SQL), Rows{R"(addFavorite favorite f {"page_id":"r"} pending)"});
}

TEST(FavoriteEdits, RemovingDeletesEveryFavoriteOfThePageAndQueuesOneEntry) {
  AppWithDb h;
  // Two favorites share page "p", so one removal has to delete both rows and leave "g" on page
  // "q".
  h.call_ok(
      "cache_favorites",
      {{"favorites", {favorite("f1", "p", 1), favorite("f2", "p", 2), favorite("g", "q", 3)}}});

  EXPECT_EQ(h.call("remove_favorite_locally", {{"page_id", "p"}}), "ok: null");
  EXPECT_EQ(h.column("SELECT id FROM favorites"), Rows{"g"});
  const Rows queued = h.column(QUEUE_SQL);
  ASSERT_EQ(queued.size(), 1u);
  // One entry stands for both deleted rows. Which of the two ids it names is left open, since the
  // payload identifies the page either way.
  EXPECT_TRUE(queued[0] == R"(removeFavorite favorite f1 {"page_id":"p"} pending)" ||
              queued[0] == R"(removeFavorite favorite f2 {"page_id":"p"} pending)")
      << queued[0];

  // A page without a favorite deletes nothing and still queues its entry, naming the page.
  EXPECT_EQ(h.call("remove_favorite_locally", {{"page_id", "r"}}), "ok: null");
  EXPECT_EQ(h.column("SELECT id FROM favorites"), Rows{"g"});
  // The queue is sorted by id, so back() is the newest entry. With no favorite to name, the page
  // id "r" takes the place of the entity id.
  EXPECT_EQ(h.column(QUEUE_SQL).back(), R"(removeFavorite favorite r {"page_id":"r"} pending)");
}

TEST(FavoriteEdits, AFavoriteAddedAndRemovedOfflineCancelsOutInCompaction) {
  AppWithDb h;
  h.call_ok("add_favorite_locally", {{"favorite", favorite("f", "p")}});
  h.call_ok("remove_favorite_locally", {{"page_id", "p"}});
  // The removal was asked for by page but is queued under "f", the id of the cached favorite. Both
  // entries therefore concern the same entity, which lets compaction match them.
  EXPECT_EQ(h.column(QUEUE_SQL), (Rows{R"(addFavorite favorite f {"page_id":"p"} pending)",
                                       R"(removeFavorite favorite f {"page_id":"p"} pending)"}));
  h.call_ok("compact_sync_queue");
  // Both entries disappear, as the server never needs to hear of a favorite that came and went
  // offline.
  EXPECT_EQ(h.column(QUEUE_SQL), Rows{});
}

// The favorites table and the queue must change together. An edit kept without its entry would
// stay on this device and never be sent.
TEST(FavoriteEdits, AnEditWhoseQueueEntryFailsChangesNothing) {
  struct Case {
    std::string_view command;
    json args;
  };
  const std::vector<Case> cases = {
      {"add_favorite_locally", {{"favorite", favorite("new", "p")}}},
      {"remove_favorite_locally", {{"page_id", "p"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    AppWithDb h;
    // Stored before the trigger exists. The one row serves both cases: the add must not put "new"
    // beside it, and the removal must not delete it.
    h.call_ok("cache_favorites", {{"favorites", {favorite("f", "p", 1)}}});
    // Refuses every insert into the queue, and its text comes back as the error of the command.
    h.exec(
        "CREATE TRIGGER refuse_entries BEFORE INSERT ON sync_queue\n"
        "BEGIN SELECT RAISE(ABORT, 'queue refused'); END");
    EXPECT_EQ(h.call(c.command, c.args), "err: queue refused");
    // The unchanged row shows that the favorite edit was undone along with the failed queue
    // insert, whichever of the two statements ran first.
    EXPECT_EQ(h.column("SELECT id || ' ' || page_id || ' ' || position FROM favorites"),
              Rows{"f p 1.0"});
    EXPECT_EQ(h.column(QUEUE_SQL), Rows{});
  }
}

// ---- sign-out ----------------------------------------------------------------------------

constexpr std::string_view TABLES[] = {
    "local_user",          "workspaces",    "pages",          "favorites",    "databases",
    "database_properties", "database_rows", "database_views", "cached_files", "sync_queue"};

// One row in each of the ten tables, three queue entries, and a cached file and a pending
// upload on disk.
void fill_every_table(AppWithDb& h) {
  // Later rows refer to ids from earlier ones, such as row "r" to database "d" and "d" to
  // workspace "w" and page "p". In a new database the three queue entries get the ids 1, 2 and 3,
  // on which the queue id check relies.
  h.exec(
      "INSERT INTO local_user (id, email, name) VALUES ('u', '', '');\n"
      "INSERT INTO workspaces (id, name, slug, owner_id, role) VALUES ('w', '', '', '', '');\n"
      "INSERT INTO pages (id, workspace_id, created_by, created_at, updated_at)\n"
      "    VALUES ('p', 'w', '', '', '');\n"
      "INSERT INTO favorites (id, user_id, page_id, page_workspace_id, created_at)\n"
      "    VALUES ('f', 'u', 'p', 'w', '');\n"
      "INSERT INTO databases (id, workspace_id, page_id, created_by, created_at, updated_at)\n"
      "    VALUES ('d', 'w', 'p', '', '', '');\n"
      "INSERT INTO database_properties (id, database_id, name, type, created_at)\n"
      "    VALUES ('c', 'd', 'Name', 'text', '');\n"
      "INSERT INTO database_rows (id, database_id, created_by, created_at, updated_at)\n"
      "    VALUES ('r', 'd', '', '', '');\n"
      "INSERT INTO database_views (id, database_id, name, type, created_by, created_at,\n"
      "                            updated_at) VALUES ('v', 'd', '', 'table', '', '', '');\n"
      "INSERT INTO cached_files (id, local_path, filename, content_type, size_bytes)\n"
      "    VALUES ('file', 'file.bin', 'a.bin', 'application/octet-stream', 3);\n"
      "INSERT INTO sync_queue (operation, entity_type, entity_id, payload)\n"
      "    VALUES ('createPage', 'page', 'p', '{}'), ('deletePage', 'page', 'p', '{}'),\n"
      "           ('uploadFile', 'file', 't', '{}');");
  // Creates "files" and "pending" in one call; an ofstream does not create missing folders.
  std::filesystem::create_directories(h.data_dir() / "files" / "pending");
  // Matches the cached_files row above: the same local path and a size of 3 bytes.
  std::ofstream(h.data_dir() / "files" / "file.bin") << "abc";
  // Named after the entity id "t" of the queued uploadFile entry.
  std::ofstream(h.data_dir() / "files" / "pending" / "t") << "def";
}

// Gives one text per table in the order of TABLES, such as "pages 1". The name in the text makes a
// failed comparison show which table is off.
Rows row_counts(AppWithDb& h) {
  Rows counts;
  for (auto table : TABLES) {
    counts.push_back(std::string(table) + " " +
                     h.value("SELECT COUNT(*) FROM " + std::string(table)));
  }
  return counts;
}

// Builds the expected form of row_counts() from bare numbers. It needs one number for each entry
// of TABLES, in the same order, because the iterator moves on once per table and is not checked
// against the end.
Rows counts_of(std::initializer_list<int> counts) {
  Rows out;
  auto count = counts.begin();
  for (auto table : TABLES) out.push_back(std::string(table) + " " + std::to_string(*count++));
  return out;
}

TEST(ClearLocalCache, EmptiesEveryTableKeepsTheFilesAndNeverReusesAQueueId) {
  AppWithDb h;
  fill_every_table(h);
  // The highest id the queue has used is 3, though that entry is settled already.
  h.exec("DELETE FROM sync_queue WHERE id = 3");

  EXPECT_EQ(h.call("clear_local_cache"), "ok: null");
  EXPECT_EQ(row_counts(h), counts_of({0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  // Only the database is emptied. The cached file and the pending upload stay on disk although the
  // rows that name them are gone.
  EXPECT_TRUE(std::filesystem::exists(h.data_dir() / "files" / "file.bin"));
  EXPECT_TRUE(std::filesystem::exists(h.data_dir() / "files" / "pending" / "t"));

  h.call_ok("add_favorite_locally", {{"favorite", favorite("f", "p")}});
  // The new entry gets 4 although the queue was empty and entry 3 had been deleted before. SQLite
  // hands out plain row ids from 1 again in an empty table, so the highest id ever used has to be
  // remembered across the reset.
  EXPECT_EQ(h.column("SELECT id FROM sync_queue"), Rows{"4"});

  // On an empty cache there is nothing to do, and that is no failure.
  EXPECT_EQ(h.call("clear_local_cache"), "ok: null");
  // The user from fill_every_table is gone as well, so the read answers as it does on a new cache.
  EXPECT_EQ(h.call("get_cached_user"), "err: Query returned no rows");
}

TEST(ClearLocalCache, AFailurePartWayKeepsWhatItEmptiedBeforeIt) {
  AppWithDb h;
  fill_every_table(h);
  // The trigger fires for each deleted row, so it needs the row that fill_every_table put into
  // databases. That table is the fifth in TABLES, which places the failure in the middle of the
  // reset.
  h.exec(
      "CREATE TRIGGER keep_databases BEFORE DELETE ON databases\n"
      "BEGIN SELECT RAISE(ABORT, 'databases are kept'); END");

  EXPECT_EQ(h.call("clear_local_cache"), "err: databases are kept");
  // The four tables before databases stay empty, and the others keep their rows, including all
  // three queue entries. Unlike a refresh, the reset is not rolled back as a whole, so a caller
  // that gets an error must expect a partly emptied cache.
  EXPECT_EQ(row_counts(h), counts_of({0, 0, 0, 0, 1, 1, 1, 1, 1, 3}));
}

}  // namespace
}  // namespace kelmo
