/*
 * Calls the sync queue's commands by name, with JSON arguments, against an application that has a
 * database, and checks the answer text, the rows left in the tables, and what was logged or sent
 * as events. A test seeds sync_queue and the local tables through db_, issues commands through
 * call(), then reads the tables back with queue() or column(). An answer is "ok: " with a JSON
 * value or "err: " with a message. The fixture is built anew for each test, so no queue entry
 * carries over from one to the next.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/app_with_db.h"
#include "support/log_capture.h"
#include "support/test_app.h"

namespace kelmo {
namespace {

using nlohmann::json;
using testing::AppWithDb;
using testing::EventRecorder;
using testing::LogCapture;

// Log target whose messages the tests pick out of a LogCapture. A failed delivery of the status
// event is logged under a different one.
constexpr std::string_view kCommandsTarget = "kelmo_desktop_lib::commands::sync";

// Members are built in the order they are declared: app_ comes from db_, and events_ is made from
// app_, so db_ must stay first. They are destroyed in the reverse order, the recorder before the
// application it records.
class SyncCommands : public ::testing::Test {
 protected:
  // With refuse_events set, sending an event fails, which SyncCommandsWithoutWebview relies on.
  explicit SyncCommands(bool refuse_events = false) : db_({.refuse_events = refuse_events}) {}

  std::string call(std::string name, json arguments = json::object()) {
    return db_.call(name, arguments);
  }

  // The folder the program keeps its data in, as the application resolves it.
  std::filesystem::path data_dir() const { return db_.data_dir(); }

  AppWithDb db_;
  shell::AppHandle app_ = db_.app();
  // Records these two event names. The expected lists below hold no replay request, so an
  // unexpected one would fail the comparison.
  EventRecorder events_{app_, {"sync-status", "sync-replay-request"}};
};

TEST_F(SyncCommands, AnEmptyQueue) {
  EXPECT_EQ(call("get_sync_queue_count"), "ok: 0");
  EXPECT_EQ(call("get_sync_queue_entries"), "ok: []");
  EXPECT_EQ(call("get_failed_sync_entries"), "ok: []");
  EXPECT_EQ(call("compact_sync_queue"), "ok: 0");
  // An outcome without counts is accepted, and of the five calls this is the one that sends a
  // status.
  EXPECT_EQ(call("report_replay_outcome", {{"outcome", json::object()}}), "ok: null");
  EXPECT_EQ(events_.events(),
            std::vector<std::string>{
                R"(sync-status {"status":"synced","pending":0,"failed":0,"conflicts":0})"});
}

TEST_F(SyncCommands, EntriesReachTheFrontEndWithTheirPayloadTextUnchanged) {
  // The odd spacing and the line break would be lost if the payload were parsed and written again
  // on its way through the table.
  const std::string payload = "{ \"b\": 1,\n  \"a\" : [2] }";
  EXPECT_EQ(call("enqueue_sync_entry", {{"operation", "uploadFile"},
                                        {"entity_type", "file"},
                                        {"entity_id", "t1"},
                                        {"payload", payload}}),
            "ok: 1");
  // The time is not among the arguments, so the expected text takes it from the stored row.
  const std::string created_at = db_.column("SELECT created_at FROM sync_queue")[0];
  EXPECT_EQ(call("get_sync_queue_entries"),
            R"(ok: [{"id":1,"operation":"uploadFile","entity_type":"file","entity_id":"t1",)"
            R"("payload":"{ \"b\": 1,\n  \"a\" : [2] }","created_at":")" +
                created_at + R"(","retries":0,"last_error":null,"status":"pending"}])");

  // Ids keep growing after deletes.
  EXPECT_EQ(call("delete_sync_queue_entry", {{"entry_id", 1}}), "ok: null");
  // A second delete of the same id finds nothing and still answers ok.
  EXPECT_EQ(call("delete_sync_queue_entry", {{"entry_id", 1}}), "ok: null");
  // The payload is stored without being checked as JSON, and the new id is 2 although the table
  // was empty again.
  EXPECT_EQ(
      call("enqueue_sync_entry",
           {{"operation", "x"}, {"entity_type", "y"}, {"entity_id", "z"}, {"payload", "not json"}}),
      "ok: 2");
  EXPECT_EQ(db_.queue(), std::vector<std::string>{"2 x y z not json pending 0 NULL"});
}

TEST_F(SyncCommands, ListingsSplitByStatusInQueueOrder) {
  // Ids follow this order from 1, so the conflict and failed entries are 3, 5 and 8 and the
  // pending ones 1, 2, 4 and 6. Entry 7 has a status that belongs to neither listing and turns up
  // in neither.
  const char* statuses[] = {"pending", "pending", "conflict", "pending",
                            "failed",  "pending", "other",    "conflict"};
  for (const char* status : statuses) db_.enqueue("updateRow", "row", "r", "{}", status);
  // Drops the four characters of "ok: " and keeps the ids in the order the answer lists them, so
  // the comparisons check the order too.
  auto ids = [](const std::string& answer) {
    std::vector<std::int64_t> out;
    for (const auto& entry : json::parse(answer.substr(4))) out.push_back(entry["id"]);
    return out;
  };
  EXPECT_EQ(ids(call("get_failed_sync_entries")), (std::vector<std::int64_t>{3, 5, 8}));
  EXPECT_EQ(ids(call("get_sync_queue_entries")), (std::vector<std::int64_t>{1, 2, 4, 6}));
  // The count covers pending entries alone: 4 of the 8.
  EXPECT_EQ(call("get_sync_queue_count"), "ok: 4");
}

TEST_F(SyncCommands, MarkFailedByKind) {
  const auto pending = db_.enqueue("updateRow", "row", "r", "{}");
  // A transient failure raises retries by one and replaces last_error while the entry stays
  // pending. The fifth reaches the limit and turns it failed, so the row then ends in "failed 5
  // e5".
  for (int i = 1; i <= 5; ++i) {
    EXPECT_EQ(
        call("mark_sync_entry_failed",
             {{"entry_id", pending}, {"error", fmt::format("e{}", i)}, {"kind", "transient"}}),
        "ok: null");
    EXPECT_EQ(db_.queue()[0],
              fmt::format("1 updateRow row r {{}} {} {} e{}", i < 5 ? "pending" : "failed", i, i));
  }
  // Each row starts from a fresh entry and fails it once, so retries ends at 1. The exact text
  // "conflict" gives the conflict status, and the kinds that are neither that nor "transient", the
  // empty one included, give failed at once without waiting for the limit.
  const struct {
    const char* kind;
    const char* status_before;
    const char* status_after;
  } kinds[] = {
      {"conflict", "pending", "conflict"},
      {"transient", "conflict", "conflict"},  // below the limit the status stays
      {"Conflict", "pending", "failed"},      // kinds compare exactly
      {"permanent", "pending", "failed"},
      {"", "conflict", "failed"},
  };
  for (const auto& k : kinds) {
    // Emptying the table does not restart the ids, so the expected text uses the id that enqueue
    // returns.
    db_.exec("DELETE FROM sync_queue");
    const auto id = db_.enqueue("updateRow", "row", "r", "{}", k.status_before);
    EXPECT_EQ(
        call("mark_sync_entry_failed", {{"entry_id", id}, {"error", "boom"}, {"kind", k.kind}}),
        "ok: null");
    EXPECT_EQ(db_.queue()[0], fmt::format("{} updateRow row r {{}} {} 1 boom", id, k.status_after))
        << k.kind;
  }
  // An id that is not in the queue is no error.
  EXPECT_EQ(
      call("mark_sync_entry_failed", {{"entry_id", 999}, {"error", "x"}, {"kind", "conflict"}}),
      "ok: null");
}

TEST_F(SyncCommands, RetryResetsAndForceDropsTheBaseVersion) {
  // A forced retry writes the payload again without base_updated_at, which also drops its spacing.
  // Without force the text stays byte for byte, and a payload that does not parse is kept as it is
  // even with force.
  const struct {
    const char* payload;
    bool force;
    const char* after;
  } cases[] = {
      {R"({"cells": {"a": 1}, "base_updated_at": "T"})", true, R"({"cells":{"a":1}})"},
      {R"({"cells": {"a": 1}, "base_updated_at": "T"})", false,
       R"({"cells": {"a": 1}, "base_updated_at": "T"})"},
      {"not json", true, "not json"},
  };
  for (const auto& c : cases) {
    db_.exec("DELETE FROM sync_queue");
    const auto id = db_.enqueue("updateRow", "row", "r", c.payload, "conflict");
    // Gives the retry something to reset: the expected row has 0 retries, no error and the status
    // pending.
    db_.exec("UPDATE sync_queue SET retries = 3, last_error = 'was'");
    EXPECT_EQ(call("retry_sync_entry", {{"entry_id", id}, {"force", c.force}}), "ok: null");
    EXPECT_EQ(db_.queue(), std::vector<std::string>{fmt::format(
                               "{} updateRow row r {} pending 0 NULL", id, c.after)})
        << c.payload;
  }
  EXPECT_EQ(call("retry_sync_entry", {{"entry_id", 999}, {"force", true}}), "ok: null");
}

TEST_F(SyncCommands, DiscardUndoesWhatACreateMadeAndNothingElse) {
  // The database d1 sits on the page dbpage and owns a property, a view and a row. The page other
  // is unrelated and shows whether a discard reaches too far.
  db_.exec(
      "INSERT INTO pages (id, workspace_id, created_by, created_at, updated_at, dirty) "
      "VALUES ('dbpage', 'w', 'u', 't', 't', 1), ('other', 'w', 'u', 't', 't', 1);"
      "INSERT INTO databases (id, workspace_id, page_id, created_by, created_at, updated_at) "
      "VALUES ('d1', 'w', 'dbpage', 'u', 't', 't');"
      "INSERT INTO database_properties (id, database_id, name, type, created_at) "
      "VALUES ('prop', 'd1', 'Name', 'text', 't');"
      "INSERT INTO database_views (id, database_id, name, type, created_by, created_at, "
      "updated_at) VALUES ('view', 'd1', 'Default view', 'table', 'u', 't', 't');"
      "INSERT INTO database_rows (id, database_id, created_by, created_at, updated_at, dirty) "
      "VALUES ('row', 'd1', 'u', 't', 't', 1);");
  const auto create_db = db_.enqueue("createDatabase", "database", "d1", "{}");
  const auto create_row = db_.enqueue("createRow", "row", "row", "{}");
  const auto update_page = db_.enqueue("updatePage", "page", "other", R"({"title":"T"})");

  // Discarding an update drops the entry but not the local edit: the page other stays, still
  // marked dirty.
  EXPECT_EQ(call("discard_sync_entry", {{"entry_id", update_page}}), "ok: null");
  EXPECT_EQ(db_.column("SELECT id || ' ' || dirty FROM pages ORDER BY id"),
            (std::vector<std::string>{"dbpage 1", "other 1"}));

  // Discarding the create of d1 removes the page it sits on and its rows in four more tables.
  EXPECT_EQ(call("discard_sync_entry", {{"entry_id", create_db}}), "ok: null");
  EXPECT_EQ(db_.column("SELECT id FROM pages"), std::vector<std::string>{"other"});
  for (const char* table :
       {"databases", "database_properties", "database_views", "database_rows"}) {
    EXPECT_EQ(db_.column(fmt::format("SELECT id FROM {}", table)), std::vector<std::string>{})
        << table;
  }
  // The row's own entry stays, to be settled by itself.
  EXPECT_EQ(db_.queue(), std::vector<std::string>{
                             fmt::format("{} createRow row row {{}} pending 0 NULL", create_row)});

  // Gone already, or never there: no error either time.
  EXPECT_EQ(call("discard_sync_entry", {{"entry_id", create_db}}), "ok: null");
  EXPECT_EQ(call("discard_sync_entry", {{"entry_id", 999}}), "ok: null");
  // The two discards that found nothing left the row's entry in place.
  EXPECT_EQ(db_.queue().size(), 1u);
}

TEST_F(SyncCommands, DiscardOfAnUploadRemovesItsPendingFile) {
  LogCapture logs;
  const auto pending = data_dir() / "files" / "pending";
  // This makes t3.png itself a folder, so removing it as a file fails.
  std::filesystem::create_directories(pending / "t3.png");
  std::ofstream(pending / "t3.png" / "inside") << "x";  // a folder with content cannot go
  std::ofstream(pending / "t1.png") << "png";
  db_.exec(
      "INSERT INTO cached_files (id, local_path, filename, content_type, size_bytes) VALUES "
      "('t1', 'pending/t1.png', 'a.png', 'image/png', 3),"
      "('t2', 'pending/t2.png', 'b.png', 'image/png', 3),"
      "('t3', 'pending/t3.png', 'c.png', 'image/png', 3);");
  // Four situations: t1 has a row and a file, t2 a row whose file is gone, t9 neither of them, and
  // t3 a path that cannot be removed.
  const auto with_file = db_.enqueue("uploadFile", "file", "t1", "{}");
  const auto file_gone = db_.enqueue("uploadFile", "file", "t2", "{}");
  const auto no_row = db_.enqueue("uploadFile", "file", "t9", "{}");
  const auto unremovable = db_.enqueue("uploadFile", "file", "t3", "{}");

  for (auto id : {with_file, file_gone, no_row}) {
    EXPECT_EQ(call("discard_sync_entry", {{"entry_id", id}}), "ok: null");
  }
  EXPECT_FALSE(std::filesystem::exists(pending / "t1.png"));
  EXPECT_EQ(db_.column("SELECT id FROM cached_files"), std::vector<std::string>{"t3"});
  // A file or row that is already absent is no reason to warn.
  EXPECT_TRUE(logs.messages(kCommandsTarget, "WARN").empty());

  // Removing the file is best effort: a failure costs a warning, while the entry and the
  // cached_files row still go.
  EXPECT_EQ(call("discard_sync_entry", {{"entry_id", unremovable}}), "ok: null");
  EXPECT_TRUE(db_.queue().empty());
  EXPECT_EQ(db_.column("SELECT id FROM cached_files"), std::vector<std::string>{});
  EXPECT_EQ(logs.messages(kCommandsTarget, "WARN"),
            std::vector<std::string>{fmt::format("sync: failed to remove discarded upload {}: "
                                                 "Is a directory",
                                                 (pending / "t3.png").string())});
}

// Whatever the row says, the discard removes only a file or link inside the file folder.
TEST_F(SyncCommands, DiscardOfAnUploadRemovesNothingButAFileInsideTheFileFolder) {
  const auto files = data_dir() / "files";
  std::filesystem::create_directories(files / "pending");
  std::ofstream(files / "pending" / "t1.png") << "png";
  const auto outside = db_.dir() / "outside.txt";
  std::ofstream(outside) << "keep";
  const auto refusal = [](const std::string& path) {
    return fmt::format("the stored path {} leads out of the file cache folder", path);
  };
  struct Case {
    std::string local_path;
    std::string warning;  // empty: removed without a word
  };
  // The order matters: the first row empties the pending folder, so the second shows that even an
  // empty folder is left standing. An empty path means the files folder itself. An absolute path
  // replaces the base when the two are joined, so its warning starts with the outside path alone.
  // The last row climbs out with "..", which the warning shows unresolved.
  const std::vector<Case> cases = {
      {"pending/t1.png", ""},
      {"pending", (files / "pending").string() + ": Is a directory"},
      {"", (files / "").string() + ": Is a directory"},
      {outside.string(), outside.string() + ": " + refusal(outside.string())},
      {"../../outside.txt",
       (files / "../../outside.txt").string() + ": " + refusal("../../outside.txt")},
  };
  for (const auto& c : cases) {
    // A capture for each row keeps the warnings of one row out of the next comparison.
    LogCapture logs;
    db_.exec(
        fmt::format("INSERT INTO cached_files (id, local_path, filename, content_type, size_bytes) "
                    "VALUES ('u', '{}', 'a.png', 'image/png', 3);",
                    c.local_path));
    const auto id = db_.enqueue("uploadFile", "file", "u", "{}");
    EXPECT_EQ(call("discard_sync_entry", {{"entry_id", id}}), "ok: null") << c.local_path;
    const std::vector<std::string> warnings =
        c.warning.empty()
            ? std::vector<std::string>{}
            : std::vector<std::string>{"sync: failed to remove discarded upload " + c.warning};
    EXPECT_EQ(logs.messages(kCommandsTarget, "WARN"), warnings) << c.local_path;
    // The cached_files row goes even when its path was refused, so a bad path cannot keep an entry
    // in the queue.
    EXPECT_EQ(db_.column("SELECT id FROM cached_files"), std::vector<std::string>{});
  }
  EXPECT_FALSE(std::filesystem::exists(files / "pending" / "t1.png"));
  EXPECT_TRUE(std::filesystem::is_directory(files / "pending"));
  EXPECT_TRUE(db_.queue().empty());
  // The content is compared as well, since a file that still exists could have been emptied.
  std::ifstream kept(outside);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "keep");
}

TEST_F(SyncCommands, AFailedDiscardChangesNothing) {
  // The trigger makes the discard fail where it deletes the page, a step that discarding a
  // createPage needs.
  db_.exec(
      "INSERT INTO pages (id, workspace_id, created_by, created_at, updated_at) "
      "VALUES ('p1', 'w', 'u', 't', 't');"
      "CREATE TRIGGER refuse_delete BEFORE DELETE ON pages "
      "BEGIN SELECT RAISE(ABORT, 'forced failure'); END;");
  const auto id = db_.enqueue("createPage", "page", "p1", "{}");
  const auto before = db_.queue();
  EXPECT_EQ(call("discard_sync_entry", {{"entry_id", id}}), "err: forced failure");
  // The entry is still queued beside its page, so the two removals take effect together or not at
  // all.
  EXPECT_EQ(db_.queue(), before);
  EXPECT_EQ(db_.column("SELECT id FROM pages"), std::vector<std::string>{"p1"});
}

TEST_F(SyncCommands, ClearDirtyFlagByEntityType) {
  // The id p exists both as a page and as a row, so clearing it shows that the entity type picks
  // the table.
  db_.exec(
      "INSERT INTO pages (id, workspace_id, created_by, created_at, updated_at, dirty) VALUES "
      "('p', 'w', 'u', 't', 't', 1), ('dbpage', 'w', 'u', 't', 't', 1);"
      "INSERT INTO databases (id, workspace_id, page_id, created_by, created_at, updated_at) "
      "VALUES ('d', 'w', 'dbpage', 'u', 't', 't');"
      "INSERT INTO database_rows (id, database_id, created_by, created_at, updated_at, dirty) "
      "VALUES ('r', 'd', 'u', 't', 't', 1), ('p', 'd', 'u', 't', 't', 1);");
  auto dirty = [&] {
    return db_.column(
        "SELECT 'page ' || id || ' ' || dirty FROM pages UNION ALL "
        "SELECT 'row ' || id || ' ' || dirty FROM database_rows ORDER BY 1");
  };
  // These types answer ok and change nothing, although a page and a row with the id p exist.
  // "Page" is among them because types compare by exact case.
  for (const char* type : {"property", "favorite", "Page", "file"}) {
    EXPECT_EQ(call("clear_dirty_flag", {{"entity_type", type}, {"entity_id", "p"}}), "ok: null");
  }
  EXPECT_EQ(dirty(), (std::vector<std::string>{"page dbpage 1", "page p 1", "row p 1", "row r 1"}));
  EXPECT_EQ(call("clear_dirty_flag", {{"entity_type", "page"}, {"entity_id", "p"}}), "ok: null");
  // A database has its flag on its page: clearing d turns dbpage to 0.
  EXPECT_EQ(call("clear_dirty_flag", {{"entity_type", "database"}, {"entity_id", "d"}}),
            "ok: null");
  EXPECT_EQ(dirty(), (std::vector<std::string>{"page dbpage 0", "page p 0", "row p 1", "row r 1"}));
  EXPECT_EQ(call("clear_dirty_flag", {{"entity_type", "row"}, {"entity_id", "r"}}), "ok: null");
  EXPECT_EQ(dirty(), (std::vector<std::string>{"page dbpage 0", "page p 0", "row p 1", "row r 0"}));
}

TEST_F(SyncCommands, ReplayOutcomeIsLoggedAndAFreshStatusSent) {
  LogCapture logs;
  db_.enqueue("updateRow", "row", "r", "{}");
  const auto failed = db_.enqueue("updateRow", "row", "s", "{}", "failed");
  EXPECT_EQ(call("report_replay_outcome", {{"outcome", {{"synced", 2}}}}), "ok: null");
  // An array is read by position as synced, failed and conflicts. The absent third counts as 0,
  // and a negative number is accepted.
  EXPECT_EQ(call("report_replay_outcome", {{"outcome", json::array({1, -2})}}), "ok: null");
  // The panel discards the failed entry and asks for a fresh status.
  EXPECT_EQ(call("discard_sync_entry", {{"entry_id", failed}}), "ok: null");
  EXPECT_EQ(call("report_replay_outcome",
                 {{"outcome", {{"synced", 0}, {"failed", 0}, {"conflicts", 0}}}}),
            "ok: null");
  // Refused before anything is logged or read.
  EXPECT_EQ(call("report_replay_outcome", {{"outcome", {{"failed", 1.5}}}}),
            "err: invalid args `outcome` for command `report_replay_outcome`: invalid type: "
            "floating point `1.5`, expected i64");
  // Three events for four reports, since the refused one sends none. The status comes from the
  // queue and not from the reported counts: with a failed entry it is "error" although the first
  // report names no failure, and once that entry is discarded the pending one gives "syncing".
  EXPECT_EQ(events_.events(),
            (std::vector<std::string>{
                R"(sync-status {"status":"error","pending":1,"failed":1,"conflicts":0})",
                R"(sync-status {"status":"error","pending":1,"failed":1,"conflicts":0})",
                R"(sync-status {"status":"syncing","pending":1,"failed":0,"conflicts":0})"}));
  // The log, by contrast, repeats the reported counts, with 0 for those left out.
  EXPECT_EQ(
      logs.messages(kCommandsTarget, "INFO"),
      (std::vector<std::string>{"sync: replay outcome \u2014 2 synced, 0 failed, 0 conflicts",
                                "sync: replay outcome \u2014 1 synced, -2 failed, 0 conflicts",
                                "sync: replay outcome \u2014 0 synced, 0 failed, 0 conflicts"}));
}

TEST_F(SyncCommands, ReplayOutcomeWithoutCountsSendsNothing) {
  // Without its table the queue cannot be counted, so there is no status to send and the command
  // answers with the database's message.
  db_.exec("ALTER TABLE sync_queue RENAME TO sync_queue_elsewhere;");
  EXPECT_EQ(call("report_replay_outcome", {{"outcome", json::object()}}),
            "err: no such table: sync_queue");
  EXPECT_TRUE(events_.events().empty());
}

// The same fixture with event delivery refused, for the path where a status is worked out but
// cannot be sent.
class SyncCommandsWithoutWebview : public SyncCommands {
 protected:
  SyncCommandsWithoutWebview() : SyncCommands(/*refuse_events=*/true) {}
};

TEST_F(SyncCommandsWithoutWebview, AFailedDeliveryIsOnlyLogged) {
  LogCapture logs;
  // The command answers ok although nobody receives the status, so a caller cannot tell from the
  // answer that delivery failed.
  EXPECT_EQ(call("report_replay_outcome", {{"outcome", json::object()}}), "ok: null");
  EXPECT_EQ(logs.messages("kelmo_desktop_lib::sync_engine", "WARN"),
            std::vector<std::string>{"sync: failed to emit sync-status: the webview is gone"});
}

}  // namespace
}  // namespace kelmo
