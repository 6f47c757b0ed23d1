// Workspaces, the user and favorites seen from outside, as the front end uses them: sets stored
// in one run of the headless program answer the next run's offline reads, favorites change
// offline with their queue entries, and sign-out empties the cache.
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "db/connection.h"
#include "support/program.h"
#include "support/temp_dir.h"

namespace kelmo {
namespace {

using nlohmann::json;

// Each batch of calls runs in a new process on the same home folder, so what a later batch reads
// can only have come through the files the earlier one left. The queue has no call of its own
// here: the test opens the database itself, between runs, and compares its rows as text. The order
// of the batches matters, because each builds on the state before it.
struct WorkspaceE2e : ::testing::Test {
  testing::TempDir home;

  std::map<int, std::string> run(const std::vector<json>& calls) {
    return testing::run_headless_calls(KELMO_BINARY, home.path(), calls);
  }

  std::vector<std::string> queue() {
    auto conn = db::Connection::open(home / ".local/share/app.kelmo.desktop/kelmo.db");
    // ASSERT macros cannot be used in a function that returns a value, so a failed open is
    // recorded and an empty list returned; the test still fails even where an empty queue is
    // expected.
    EXPECT_TRUE(conn);
    if (!conn) return {};
    auto entries = conn->query_all(
        "SELECT id || ' ' || operation || ' ' || entity_id || ' ' || payload FROM sync_queue"
        " ORDER BY id",
        {}, [](const db::Row& row) { return row.get<std::string>(0); });
    EXPECT_TRUE(entries);
    return entries ? *entries : std::vector<std::string>{};
  }
};

// Without arguments the call carries an empty object, not null.
json call(int id, const char* name, json args = json::object()) {
  return {{"id", id}, {"cmd", name}, {"args", std::move(args)}};
}

TEST_F(WorkspaceE2e, StoredSetsAnswerOfflineReadsFavoritesChangeAndSignOutEmptiesAll) {
  auto stored = run({
      call(1, "cache_user", {{"user", {{"id", "u"}, {"email", "ada@example.com"}}}}),
      call(2, "cache_workspaces",
           {{"workspaces", {{{"id", "w2"}, {"name", "team"}}, {{"id", "w1"}, {"name", "Home"}}}}}),
      call(3, "cache_favorites",
           {{"favorites", {{{"id", "f1"}, {"page_id", "p1"}, {"position", 7.5}}}}}),
  });
  EXPECT_EQ(stored[1], R"({"id":1,"ok":null})");
  EXPECT_EQ(stored[2], R"({"id":2,"ok":null})");
  EXPECT_EQ(stored[3], R"({"id":3,"ok":null})");

  auto offline = run({
      call(1, "get_cached_user"),
      call(2, "get_cached_workspaces"),
      call(3, "add_favorite_locally", {{"favorite", {{"id", "f2"}, {"page_id", "p2"}}}}),
  });
  // Only id and email were stored; the other fields come back as empty texts and false.
  EXPECT_EQ(offline[1], R"({"id":1,"ok":{"id":"u","email":"ada@example.com","name":"",)"
                        R"("is_admin":false,"created_at":"","updated_at":""}})");
  // The workspaces were stored as w2, w1, yet w1 must come first.
  EXPECT_NE(offline[2].find(R"("ok":[{"id":"w1","name":"Home")"), std::string::npos) << offline[2];
  // The favorite was sent without a position and lands one past the stored one: 7.5 + 1 = 8.5.
  EXPECT_NE(offline[3].find(R"("page_id":"p2","position":8.5,)"), std::string::npos) << offline[3];

  auto removed = run({call(1, "remove_favorite_locally", {{"page_id", "p1"}})});
  EXPECT_EQ(removed[1], R"({"id":1,"ok":null})");
  auto listed = run({call(1, "get_cached_favorites")});
  EXPECT_NE(listed[1].find(R"("ok":[{"id":"f2",)"), std::string::npos) << listed[1];
  // Caching f1 queued nothing, so the local addition has id 1. The removal was asked for by page
  // p1, but its entry names the favorite, f1.
  EXPECT_EQ(queue(), (std::vector<std::string>{R"(1 addFavorite f2 {"page_id":"p2"})",
                                               R"(2 removeFavorite f1 {"page_id":"p1"})"}));

  auto signed_out = run({call(1, "clear_local_cache")});
  EXPECT_EQ(signed_out[1], R"({"id":1,"ok":null})");
  auto after = run({
      call(1, "get_cached_user"),
      call(2, "get_cached_workspaces"),
      call(3, "get_cached_favorites"),
      call(4, "get_cached_workspace", {{"workspace_id", "w1"}}),
  });
  // After sign-out a read of a single row answers with an error, while the list reads answer with
  // empty lists.
  EXPECT_EQ(after[1], R"({"id":1,"err":"Query returned no rows"})");
  EXPECT_EQ(after[2], R"({"id":2,"ok":[]})");
  EXPECT_EQ(after[3], R"({"id":3,"ok":[]})");
  EXPECT_EQ(after[4], R"({"id":4,"err":"Query returned no rows"})");
  EXPECT_EQ(queue(), std::vector<std::string>{});
}

}  // namespace
}  // namespace kelmo
