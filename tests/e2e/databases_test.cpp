// A database seen from outside, as the front end uses it offline and then online again: created
// locally, given rows by the service, edited, stored again from the service and read back,
// each step in its own run of the headless program on the same kelmo.db.
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/program.h"
#include "support/temp_dir.h"

namespace kelmo {
namespace {

using nlohmann::json;

// Runs the headless program five times over one home folder, so whatever a run reads back was
// stored on disk by an earlier one. Requests are built with call and served rows with service_row,
// and each answer is looked up by the id its request carried. The steps depend on their order: the
// edits need the cached rows, the refresh has to meet those edits, and the last run reads what is
// left. The queue of unsent edits is checked at the end.
json call(int id, const char* name, json args) {
  return {{"id", id}, {"cmd", name}, {"args", std::move(args)}};
}

// Every row gets the same updated_at, which comes back at the end as the base_updated_at of the
// queued edit.
json service_row(const char* id, double position, const char* value) {
  return {{"id", id},
          {"database_id", "db"},
          {"cells", {{"name", value}}},
          {"position", position},
          {"created_by", "u"},
          {"created_at", "2024-01-01T00:00:00+00:00"},
          {"updated_at", "2024-01-02T00:00:00+00:00"}};
}

TEST(DatabasesE2e, ADatabaseCreatedOfflineKeepsItsLocalRowsWhenTheServiceCopyArrives) {
  testing::TempDir home;
  auto run = [&](const std::vector<json>& calls) {
    return testing::run_headless_calls(KELMO_BINARY, home.path(), calls);
  };

  auto created = run({call(1, "create_database_locally",
                           {{"database_id", "db"},
                            {"page_id", "pg"},
                            {"workspace_id", "w"},
                            {"title", "Tasks"},
                            {"name_property_id", "name"},
                            {"default_view_id", "table"},
                            {"created_by", "u"}})});
  // Only the start of the property is matched. The request gave just an id for it, so the name
  // "Name" comes from the program.
  EXPECT_NE(created[1].find(R"("properties":[{"id":"name","database_id":"db","name":"Name")"),
            std::string::npos)
      << created[1];

  // Rows cached from the service are not local edits, so this step adds nothing to the queue
  // checked below.
  auto filled = run({call(
      1, "cache_database_rows",
      {{"database_id", "db"}, {"rows", {service_row("a", 1, "A"), service_row("b", 2, "B")}}})});
  EXPECT_EQ(filled[1], R"({"id":1,"ok":null})");

  // With no fixed order between these two calls, row a may get its "done" cell before the property
  // "done" exists; both have to succeed either way.
  auto edited = run({
      call(1, "update_row_locally",
           {{"database_id", "db"}, {"row_id", "a"}, {"cells", {{"done", true}}}}),
      call(2, "create_property_locally",
           {{"property_id", "done"},
            {"database_id", "db"},
            {"name", "Done"},
            {"property_type", "checkbox"},
            {"config", json::object()}}),
  });
  // The edit sent only "done"; merged into the stored {"name":"A"} it has to leave the name in
  // place.
  EXPECT_NE(edited[1].find(R"("cells":{"done":true,"name":"A"})"), std::string::npos) << edited[1];
  // The request carried no position, so the program chose one for this second property.
  EXPECT_NE(edited[2].find(R"("position":1.0)"), std::string::npos) << edited[2];

  // The service's copy: the database with its own properties, and a list without row a.
  auto refreshed = run({
      call(1, "cache_database",
           {{"database",
             {{"id", "db"},
              {"workspace_id", "w"},
              {"page_id", "pg"},
              {"title", "Tasks, served"},
              {"properties", {{{"id", "name"}, {"database_id", "db"}, {"name", "Name"}}}}}}}),
      call(2, "cache_database_rows",
           {{"database_id", "db"}, {"rows", {service_row("b", 2, "B2")}}}),
  });
  EXPECT_EQ(refreshed[1], R"({"id":1,"ok":null})");
  EXPECT_EQ(refreshed[2], R"({"id":2,"ok":null})");

  auto read = run({
      call(1, "get_cached_database_by_page", {{"page_id", "pg"}}),
      call(2, "get_cached_database_rows", {{"database_id", "db"}}),
      call(3, "get_cached_databases", {{"workspace_id", "w"}}),
      call(4, "get_cached_database", {{"database_id", "missing"}}),
  });
  // The whole answer is compared, key order included. Fields the service left out read back as
  // empty text, {} or 0.0. The served property list has taken the place of the local one, so
  // "done" is gone, and no view remains.
  EXPECT_EQ(read[1], R"({"id":1,"ok":{"id":"db","workspace_id":"w","page_id":"pg",)"
                     R"("title":"Tasks, served","created_by":"","created_at":"","updated_at":"",)"
                     R"("properties":[{"id":"name","database_id":"db","name":"Name","type":"",)"
                     R"("config":{},"position":0.0,"created_at":""}],"views":[]}})");
  // Row a was missing from the served list but had been edited locally, so it stays, with its
  // merged cells.
  EXPECT_NE(read[2].find(R"({"id":"a","database_id":"db","cells":{"done":true,"name":"A"},)"
                         R"("position":1.0,)"),
            std::string::npos)
      << read[2];
  // Row b had no local edit, so the served value "B2" replaces "B".
  EXPECT_NE(read[2].find(R"({"id":"b","database_id":"db","cells":{"name":"B2"},"position":2.0,)"),
            std::string::npos)
      << read[2];
  // Compared as parsed JSON: the workspace's list holds exactly the one database that the look-up
  // by page found.
  EXPECT_EQ(json::parse(read[3])["ok"], json::array({json::parse(read[1])["ok"]}));
  EXPECT_EQ(read[4], R"({"id":4,"err":"Query returned no rows"})");

  const auto entries = testing::queued_edits(home.path());
  // One creation and two edits; the refresh neither added an entry nor removed one. ASSERT stops
  // the test here, since the lines below index all three.
  ASSERT_EQ(entries.size(), 3u);
  // The creation was queued in an earlier run, so its place is fixed. The request named no parent,
  // and the payload says so with null.
  EXPECT_EQ(entries[0], R"(createDatabase db {"default_view_id":"table","name_property_id":"name",)"
                        R"("page_id":"pg","parent_id":null,"title":"Tasks","workspace_id":"w"})");
  // The two edits of the third run may have been queued in either order.
  EXPECT_EQ(entries[1] < entries[2] ? entries[1] + "|" + entries[2] : entries[2] + "|" + entries[1],
            R"(createProperty done {"config":{},"database_id":"db","name":"Done",)"
            R"("type":"checkbox"}|updateRow a {"base_updated_at":"2024-01-02T00:00:00+00:00",)"
            R"("cells":{"done":true},"database_id":"db"})");
}

}  // namespace
}  // namespace kelmo
