/*
 * Seeds the sync queue, compacts it and compares both the number of entries removed and what is
 * left. Compaction does two things: it cancels a create with the delete of the same entity, local
 * row included, and it merges pending updates of one entity into the first of them. The table in
 * the first test works through these rules. Later tests cover updates queued through the command,
 * local rows, repeated runs, an error half way, very deep payloads, and a queue of 20,000 entries
 * compacted while another thread writes.
 */
#include "sync/compaction.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "json/read.h"
#include "support/app_with_db.h"
#include "support/temp_dir.h"

namespace kelmo {
namespace {

using testing::AppWithDb;

// One entry to enqueue. Its position in the list gives its id, because the ids restart at 1 for
// each case.
struct Seed {
  const char* operation;
  const char* entity_type;
  const char* entity_id;
  const char* payload;
  // The status decides what may happen to an entry: a failed create or a conflicting delete still
  // cancels, while a failed update takes no part in a merge.
  const char* status = "pending";
};

struct Case {
  const char* what;
  std::vector<Seed> seeds;
  // Entries gone from the queue. A cancelled create and delete count 2, plus any updates of that
  // entity, and a merge of n updates counts n - 1.
  std::int64_t removed;
  // What stays: "id operation entity_type entity_id payload status retries last_error".
  std::vector<std::string> queue;
};

class Compaction : public ::testing::Test {
 protected:
  // Returns the number removed, or -1 after an error, which no expected count equals. The checks
  // are EXPECT_ ones because ASSERT_ returns without a value and cannot be used in a function that
  // returns one.
  std::int64_t compact() {
    auto conn = db_.pool().get();
    EXPECT_TRUE(conn);
    auto removed = sync::compact_queue(**conn);
    EXPECT_TRUE(removed) << removed.error().message;
    return removed.value_or(-1);
  }

  AppWithDb db_;
};

TEST_F(Compaction, CancelsAndMergesAsTheWorkedExamplesSay) {
  // Merged payloads come out with sorted keys and no spaces, so the expected text can differ from
  // the seeds where no value changed. The later value wins key by key, with two exceptions:
  // base_updated_at keeps the first one (T1, not T2), and cells and params merge one level deep,
  // so {"a":1}, {"b":2} and {"a":3} give {"a":3,"b":2}. Groups that are left alone keep their
  // payload text byte for byte.
  const std::vector<Case> cases = {
      {"empty queue", {}, 0, {}},
      {"create, update and delete of one page",
       {{"createPage", "page", "p1", "{}"},
        {"updatePage", "page", "p1", R"({"title":"A"})"},
        {"deletePage", "page", "p1", "{}"}},
       3,
       {}},
      {"a failed create pairs with a pending delete",
       {{"createRow", "row", "r1", "{}", "failed"}, {"deleteRow", "row", "r1", "{}"}},
       2,
       {}},
      {"the delete may come first, and other entities stay",
       {{"deleteView", "view", "v1", "{}", "conflict"},
        {"createView", "view", "v1", "{}"},
        {"createView", "view", "v2", "{}"}},
       2,
       {"3 createView view v2 {} pending 0 NULL"}},
      {"different entity types never pair",
       {{"createView", "view", "V", "{}"}, {"deleteRow", "row", "V", "{}"}},
       0,
       {"1 createView view V {} pending 0 NULL", "2 deleteRow row V {} pending 0 NULL"}},
      {"a database create has no delete to pair with",
       {{"createDatabase", "database", "d1", "{}"}, {"deletePage", "database", "d1", "{}"}},
       0,
       {"1 createDatabase database d1 {} pending 0 NULL",
        "2 deletePage database d1 {} pending 0 NULL"}},
      {"two page updates: the first base version, the later title",
       {{"updatePage", "page", "p1", R"({"title":"A","base_updated_at":"T1"})"},
        {"updatePage", "page", "p1", R"({"title":"B","base_updated_at":"T2"})"}},
       1,
       {R"(1 updatePage page p1 {"base_updated_at":"T1","title":"B"} pending 0 NULL)"}},
      {"three row updates merge their cells one level deep",
       {{"updateRow", "row", "r1",
         R"({"cells": {"a": 1}, "base_updated_at": "T1", "database_id": "D"})"},
        {"updateRow", "row", "r1", R"({"cells":{"b":2},"base_updated_at":"T2","database_id":"D"})"},
        {"updateRow", "row", "r1", R"({"cells":{"a":3},"position":2.5,"database_id":"D"})"}},
       2,
       {R"(1 updateRow row r1 {"base_updated_at":"T1","cells":{"a":3,"b":2},"database_id":"D","position":2.5} pending 0 NULL)"}},
      {"params keep the inner keys the later object lacks",
       {{"updateProperty", "property", "x", R"({"params":{"name":"X"}})"},
        {"updateProperty", "property", "x", R"({"params":{"config":"C"}})"}},
       1,
       {R"(1 updateProperty property x {"params":{"config":"C","name":"X"}} pending 0 NULL)"}},
      {"an inner object is replaced whole",
       {{"updateView", "view", "v", R"({"params":{"config":{"a":1}}})"},
        {"updateView", "view", "v", R"({"params":{"config":{"b":2}}})"}},
       1,
       {R"(1 updateView view v {"params":{"config":{"b":2}}} pending 0 NULL)"}},
      {"a later value that is no object replaces the cells",
       {{"updateRow", "row", "r", R"({"cells":{"a":1}})"},
        {"updateRow", "row", "r", R"({"cells":null})"}},
       1,
       {R"(1 updateRow row r {"cells":null} pending 0 NULL)"}},
      {"other keys take the later value even when both are objects",
       {{"updateRow", "row", "r", R"({"meta":{"a":1},"position":1.0})"},
        {"updateRow", "row", "r", R"({"meta":{"b":2}})"}},
       1,
       {R"(1 updateRow row r {"meta":{"b":2},"position":1.0} pending 0 NULL)"}},
      {"a payload that is an array keeps the whole group",
       {{"updateRow", "row", "r", R"({"cells":{"a":1}})"},
        {"updateRow", "row", "r", "[1]"},
        {"updateRow", "row", "r", R"({"cells":{"b":1}})"}},
       0,
       {R"(1 updateRow row r {"cells":{"a":1}} pending 0 NULL)",
        "2 updateRow row r [1] pending 0 NULL",
        R"(3 updateRow row r {"cells":{"b":1}} pending 0 NULL)"}},
      {"a payload that is not JSON keeps the whole group",
       {{"updatePage", "page", "p", R"({"title":"A"})"}, {"updatePage", "page", "p", "{oops"}},
       0,
       {R"(1 updatePage page p {"title":"A"} pending 0 NULL)",
        "2 updatePage page p {oops pending 0 NULL"}},
      {"only pending updates merge",
       {{"updateRow", "row", "r", R"({"a":1})"}, {"updateRow", "row", "r", R"({"a":2})", "failed"}},
       0,
       {R"(1 updateRow row r {"a":1} pending 0 NULL)",
        R"(2 updateRow row r {"a":2} failed 0 NULL)"}},
      {"any name that starts with update, in any case, merges by the same rules",
       {{"updateWorkspace", "workspace", "w", R"({"cells":{"a":1},"base_updated_at":"T1"})"},
        {"updateWorkspace", "workspace", "w", R"({"cells":{"b":2},"base_updated_at":"T2"})"},
        {"UpdatePage", "page", "p", R"({"a":1})"},
        {"UpdatePage", "page", "p", R"({"a":2})"},
        {"update", "x", "y", R"({"a":1})"},
        {"update", "x", "y", R"({"b":2})"}},
       3,
       {R"(1 updateWorkspace workspace w {"base_updated_at":"T1","cells":{"a":1,"b":2}} pending 0 NULL)",
        R"(3 UpdatePage page p {"a":2} pending 0 NULL)",
        R"(5 update x y {"a":1,"b":2} pending 0 NULL)"}},
      {"names that only look like updates stay apart",
       {{"updateComment", "c", "1", R"({"a":1})"},
        {"UPDATECOMMENT", "c", "1", R"({"a":2})"},
        {"upDate", "c", "2", R"({"a":1})"},
        {"updat", "c", "3", R"({"a":1})"},
        {"updat", "c", "3", R"({"a":2})"},
        {"xupdate", "c", "4", R"({"a":1})"},
        {"xupdate", "c", "4", R"({"a":2})"}},
       0,
       {R"(1 updateComment c 1 {"a":1} pending 0 NULL)",
        R"(2 UPDATECOMMENT c 1 {"a":2} pending 0 NULL)", R"(3 upDate c 2 {"a":1} pending 0 NULL)",
        R"(4 updat c 3 {"a":1} pending 0 NULL)", R"(5 updat c 3 {"a":2} pending 0 NULL)",
        R"(6 xupdate c 4 {"a":1} pending 0 NULL)", R"(7 xupdate c 4 {"a":2} pending 0 NULL)"}},
      {"different operations on one id never merge",
       {{"updateRow", "row", "x", R"({"a":1})"}, {"updateView", "view", "x", R"({"a":2})"}},
       0,
       {R"(1 updateRow row x {"a":1} pending 0 NULL)",
        R"(2 updateView view x {"a":2} pending 0 NULL)"}},
  };
  for (const auto& c : cases) {
    // Clearing sqlite_sequence restarts the ids at 1, which the expected rows rely on.
    db_.exec("DELETE FROM sync_queue; DELETE FROM sqlite_sequence;");
    for (const auto& seed : c.seeds) {
      db_.enqueue(seed.operation, seed.entity_type, seed.entity_id, seed.payload, seed.status);
    }
    EXPECT_EQ(compact(), c.removed) << c.what;
    EXPECT_EQ(db_.queue(), c.queue) << c.what;
    // A second run must find nothing more to do. It would remove something if the first had left a
    // pair or two mergeable updates behind.
    EXPECT_EQ(compact(), 0) << c.what << " (second run)";
  }
}

// Updates the front end queues under names of its own merge as the catalogue's do: the first
// entry stays, with its id, time, retries and status, and holds the merged payload.
TEST_F(Compaction, UpdatesQueuedByTheFrontEndMergeIntoTheFirstEntry) {
  // The prefix matches in any case, but two entries merge only when their operation names are
  // identical, so each name gets a group of its own.
  for (const char* operation : {"updateComment", "UPDATEPAGE"}) {
    SCOPED_TRACE(operation);
    // The ids go on growing here, so the expected row is built from ids[0].
    db_.exec("DELETE FROM sync_queue");
    std::vector<std::int64_t> ids;
    for (const char* payload : {R"({"a":1})", R"({"b":2})"}) {
      ids.push_back(db_.call_ok("enqueue_sync_entry", {{"operation", operation},
                                                       {"entity_type", "comment"},
                                                       {"entity_id", "c1"},
                                                       {"payload", payload}})
                        .get<std::int64_t>());
    }
    // Gives the two entries different times and retries, so a merged row that took them from the
    // second would show. With ids 1 and 2 the first gets 2024-01-01 and 2 retries, the second
    // 2024-01-02 and 3.
    db_.exec("UPDATE sync_queue SET created_at = '2024-01-0' || (id % 9), retries = id % 9 + 1");
    // Read before the compaction, because the merged row must still have these values afterwards.
    const std::string first_created_at =
        db_.value("SELECT created_at FROM sync_queue WHERE id = ?1", {ids[0]});
    const std::string first_retries =
        db_.value("SELECT retries FROM sync_queue WHERE id = ?1", {ids[0]});
    EXPECT_EQ(db_.call("compact_sync_queue"), "ok: 1");
    EXPECT_EQ(
        db_.column("SELECT id, operation, entity_type, entity_id, payload, created_at, "
                   "retries, status FROM sync_queue"),
        std::vector<std::string>{fmt::format(R"({} {} comment c1 {{"a":1,"b":2}} {} {} pending)",
                                             ids[0], operation, first_created_at, first_retries)});
    EXPECT_EQ(db_.call("compact_sync_queue"), "ok: 0");
  }
}

TEST_F(Compaction, CancelledEntitiesLoseTheirLocalRows) {
  // p1 and r1 are about to be cancelled. p2 and r2 have no queue entries and must survive, with p2
  // also holding the database that r2 belongs to.
  db_.exec(
      "INSERT INTO pages (id, workspace_id, created_by, created_at, updated_at, dirty) "
      "VALUES ('p1', 'w', 'u', 't', 't', 1), ('p2', 'w', 'u', 't', 't', 1);"
      "INSERT INTO databases (id, workspace_id, page_id, created_by, created_at, updated_at) "
      "VALUES ('d1', 'w', 'p2', 'u', 't', 't');"
      "INSERT INTO database_rows (id, database_id, created_by, created_at, updated_at) "
      "VALUES ('r1', 'd1', 'u', 't', 't'), ('r2', 'd1', 'u', 't', 't');");
  db_.enqueue("createPage", "page", "p1", "{}");
  db_.enqueue("deletePage", "page", "p1", "{}");
  db_.enqueue("createRow", "row", "r1", "{}");
  db_.enqueue("deleteRow", "row", "r1", "{}");
  EXPECT_EQ(compact(), 4);
  EXPECT_EQ(db_.column("SELECT id FROM pages ORDER BY id"), std::vector<std::string>{"p2"});
  EXPECT_EQ(db_.column("SELECT id FROM database_rows ORDER BY id"), std::vector<std::string>{"r2"});
}

TEST_F(Compaction, MergesAgainWhenAnotherUpdateArrives) {
  db_.enqueue("updatePage", "page", "p", R"({"title":"A","base_updated_at":"T1"})");
  db_.enqueue("updatePage", "page", "p", R"({"title":"B"})");
  EXPECT_EQ(compact(), 1);
  // An entry that already holds a merge takes part in the next one like any other update. Its T1
  // outlives both the second update, which has no base version, and the T3 of this one.
  db_.enqueue("updatePage", "page", "p", R"({"icon":"i","base_updated_at":"T3"})");
  EXPECT_EQ(compact(), 1);
  EXPECT_EQ(
      db_.queue(),
      std::vector<std::string>{
          R"(1 updatePage page p {"base_updated_at":"T1","icon":"i","title":"B"} pending 0 NULL)"});
}

TEST_F(Compaction, AFailureHalfWayLeavesEverythingAsItWas) {
  db_.exec(
      "INSERT INTO pages (id, workspace_id, created_by, created_at, updated_at) "
      "VALUES ('p1', 'w', 'u', 't', 't');");
  // Ids 1 and 2 form the pair to cancel, and ids 3 to 5 merge into entry 3.
  db_.enqueue("createPage", "page", "p1", "{}");
  db_.enqueue("deletePage", "page", "p1", "{}");
  db_.enqueue("updateRow", "row", "r", R"({"a":1})");
  db_.enqueue("updateRow", "row", "r", R"({"a":2})");
  db_.enqueue("updateRow", "row", "r", R"({"a":3})");
  const auto before = db_.queue();
  // The cancellation and the merge's rewrite succeed; the merge's last delete fails.
  db_.exec(
      "CREATE TRIGGER refuse_delete BEFORE DELETE ON sync_queue WHEN OLD.id = 5 "
      "BEGIN SELECT RAISE(ABORT, 'forced failure'); END;");
  {
    auto conn = db_.pool().get();
    ASSERT_TRUE(conn);
    // Calls compact_queue directly, because compact() would count the expected error as a test
    // failure.
    auto removed = sync::compact_queue(**conn);
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error().message, "forced failure");
  }
  // The run takes effect as a whole or not at all: the cancelled pair, the page p1 and the old
  // payload of entry 3 are all still there.
  EXPECT_EQ(db_.queue(), before);
  EXPECT_EQ(db_.column("SELECT id FROM pages"), std::vector<std::string>{"p1"});
  db_.exec("DROP TRIGGER refuse_delete;");
  // With the trigger gone the same queue compacts in full: 2 entries cancelled and 2 merged away.
  EXPECT_EQ(compact(), 4);
}

TEST_F(Compaction, AGroupWithAPayloadNestedTooDeepToReadStaysAsItIs) {
  // Builds {"cells":[[...]]} with the given number of nested arrays, so the whole text is levels +
  // 1 deep.
  const auto cells = [](std::size_t levels) {
    return R"({"cells":)" + std::string(levels, '[') + std::string(levels, ']') + "}";
  };
  // The payload object is one level; its cells take the rest.
  const std::string at_limit = cells(MAX_JSON_DEPTH - 1);
  // Group a stays within the limit and group b goes one level past it. Group c has its deep
  // payload first, which shows that the order within a group makes no difference.
  db_.enqueue("updateRow", "row", "a", R"({"position":1.0})");
  db_.enqueue("updateRow", "row", "a", at_limit);
  db_.enqueue("updateRow", "row", "b", R"({"position":1.0})");
  db_.enqueue("updateRow", "row", "b", cells(MAX_JSON_DEPTH));
  db_.enqueue("updateRow", "row", "c", cells(30'000));
  db_.enqueue("updateRow", "row", "c", R"({"position":2.0})");
  // Group a alone merges, which removes one entry.
  EXPECT_EQ(compact(), 1);
  // Lengths stand in for the long texts. The merged payload of a is the deep object with
  // ,"position":1.0 added inside its braces. The short payloads of b and c still have the 16
  // characters of {"position":1.0}, so nothing was merged into them.
  EXPECT_EQ(db_.column("SELECT entity_id || ' ' || length(payload) FROM sync_queue ORDER BY id"),
            (std::vector<std::string>{
                "a " + std::to_string(at_limit.size() + std::string(R"(,"position":1.0)").size()),
                "b 16", "b " + std::to_string(cells(MAX_JSON_DEPTH).size()),
                "c " + std::to_string(cells(30'000).size()), "c 16"}));
}

// A queue as long as a week offline leaves: 2,500 rows created, updated twice and deleted, and
// 5,000 pages updated twice.
void seed_long_queue(AppWithDb& db) {
  // n counts from 0 to 4999 and e lists the steps. Steps 1 to 4 apply while n is below 2500 and
  // give 10,000 row entries; steps 5 and 6 apply to all 5,000 values and give 10,000 page entries.
  // The ORDER BY sets the order of insertion, so the ids of one row rise from its create through
  // its updates to its delete.
  db.exec(
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 4999),\n"
      "e(step, operation, entity_type, prefix, payload) AS (VALUES\n"
      "  (1, 'createRow', 'row', 'r', '{}'), (2, 'updateRow', 'row', 'r', "
      "'{\"cells\":{\"a\":1}}'),\n"
      "  (3, 'updateRow', 'row', 'r', '{\"cells\":{\"b\":2}}'), (4, 'deleteRow', 'row', 'r', "
      "'{}'),\n"
      "  (5, 'updatePage', 'page', 'p', '{\"title\":\"A\",\"base_updated_at\":\"T1\"}'),\n"
      "  (6, 'updatePage', 'page', 'p', '{\"title\":\"B\",\"base_updated_at\":\"T2\"}'))\n"
      "INSERT INTO sync_queue (operation, entity_type, entity_id, payload)\n"
      "SELECT e.operation, e.entity_type, e.prefix || n.i, e.payload FROM n JOIN e\n"
      "WHERE e.entity_type = 'page' OR n.i < 2500\n"
      "ORDER BY n.i, e.step;");
}

TEST_F(Compaction, ALongQueueCompactsWhileLocalEditsGoThrough) {
  seed_long_queue(db_);
  ASSERT_EQ(db_.column("SELECT COUNT(*) || '' FROM sync_queue"), std::vector<std::string>{"20000"});
  // Of these three variables the flag is the one both threads use at the same time, so it is
  // atomic. The other two belong to the editor thread until it is joined.
  std::atomic<bool> compacted{false};
  std::vector<std::string> edit_failures;
  int edits = 0;
  // Writes through a connection of its own, as a local edit does while a compaction holds another.
  // The v entities have no delete in the queue, so none of them is cancelled.
  std::thread editor([&] {
    auto conn = db_.pool().get();
    ASSERT_TRUE(conn);
    // The body runs before the flag is tested, so at least one edit goes in even if the compaction
    // ends first. The createView line expected below needs one.
    do {
      auto done = (*conn)->execute(
          "INSERT INTO sync_queue (operation, entity_type, entity_id, payload) "
          "VALUES ('createView', 'view', ?1, '{}')",
          {"v" + std::to_string(edits++)});
      if (!done) edit_failures.push_back(done.error().message);
    } while (!compacted.load());
  });
  const std::int64_t removed = compact();
  // Set whatever compact() returned, since the editor would otherwise go on and join() would not
  // return.
  compacted = true;
  editor.join();
  // The 10,000 row entries cancel, updates included, and the 10,000 page updates merge into 5,000,
  // which makes 15,000 gone.
  EXPECT_EQ(removed, 15'000);
  EXPECT_EQ(edit_failures, std::vector<std::string>{});
  // Equal MIN and MAX show that all entries of an operation hold the same payload, without listing
  // 5,000 of them. The createView count matches edits only if no insert was lost or removed.
  EXPECT_EQ(
      db_.column("SELECT operation || ' ' || COUNT(*) || ' ' || MIN(payload) || ' ' || "
                 "MAX(payload) FROM sync_queue GROUP BY operation ORDER BY operation"),
      (std::vector<std::string>{
          "createView " + std::to_string(edits) + " {} {}",
          R"(updatePage 5000 {"base_updated_at":"T1","title":"B"} {"base_updated_at":"T1","title":"B"})"}));
}

}  // namespace
}  // namespace kelmo
