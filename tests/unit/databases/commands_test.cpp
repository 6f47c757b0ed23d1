// The database commands through the router, on a real kelmo.db: databases stored from the
// service with their properties and views, their rows, and the local edits of all four.
#include "databases/commands.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "support/app_with_db.h"

namespace kelmo {
namespace {

using nlohmann::json;
using testing::AppWithDb;

// The config keys go in as b, a but nlohmann json keeps object keys sorted, so the expected texts
// in the tests read {"a":2,"b":1}. The position is a double, which makes 1 print as 1.0 both in
// the JSON answers and in SQL text. Changing the config here changes the expectations of several
// tests.
json property(std::string id, double position, std::string database = "db") {
  return {{"id", std::move(id)},
          {"database_id", std::move(database)},
          {"name", "Prop"},
          {"type", "text"},
          {"config", {{"b", 1}, {"a", 2}}},
          {"position", position},
          {"created_at", "2024-01-01"}};
}

// The views differ from the properties in having created_by and updated_at. The config holds one
// empty list, so a test can see that nested empty arrays survive storing and reading.
json view(std::string id, double position, std::string database = "db") {
  return {
      {"id", std::move(id)}, {"database_id", std::move(database)},   {"name", "View"},
      {"type", "table"},     {"config", {{"sorts", json::array()}}}, {"position", position},
      {"created_by", "u"},   {"created_at", "2024-01-01"},           {"updated_at", "2024-01-02"}};
}

// A database as the service sends it. The lists are vectors, not json: a braced list of one
// json value is that value itself to clang and an array of it to GCC.
json database(std::string id = "db", std::vector<json> properties = {},
              std::vector<json> views = {}, std::string page = "pg") {
  // Building json from a std::vector gives an array for zero, one or several elements, so an empty
  // list becomes [] and not null. That difference matters: cache_database refuses a null list.
  return {{"id", std::move(id)},        {"workspace_id", "w"},
          {"page_id", std::move(page)}, {"title", "Tasks"},
          {"created_by", "u"},          {"created_at", "2024-01-01"},
          {"updated_at", "2024-01-02"}, {"properties", json(std::move(properties))},
          {"views", json(std::move(views))}};
}

// A row as the service sends it.
json row(std::string id, double position = 1, json cells = {{"p", "v"}},
         std::string updated = "2024-03-01") {
  // There is no page_id, so a stored row has NULL there and reads back as "page_id":null. The
  // default updated stamp 2024-03-01 turns up again as base_updated_at in the queued row updates,
  // so the two have to change together.
  return {{"id", std::move(id)},
          {"database_id", "db"},
          {"cells", std::move(cells)},
          {"position", position},
          {"created_by", "u"},
          {"created_at", "2024-02-01"},
          {"updated_at", std::move(updated)}};
}

// Every queue entry as "operation entity_type entity_id payload".
std::vector<std::string> queue(AppWithDb& h) {
  // Tests compare this whole list, so an entry too many fails them just as an absent one does. The
  // payload is compared as text, with its keys in sorted order.
  return h.rows("sync_queue", "operation, entity_type, entity_id, payload");
}

// Each line looks like r {"p":"v"} 1.0 0, where the last digit is the dirty flag. Ordering by id
// rather than position keeps the expected lists steady when a test moves rows. A NULL in one of
// these columns would turn the whole line into NULL, since || passes NULL on.
std::vector<std::string> rows_of(AppWithDb& h, std::string_view database_id) {
  return h.column(
      "SELECT id || ' ' || cells || ' ' || position || ' ' || dirty FROM database_rows"
      " WHERE database_id = ?1 ORDER BY id",
      {database_id});
}

// ---- cached databases --------------------------------------------------------------------------

TEST(CachedDatabase, StoresUnderItsOwnIdAndReadsBackByIdAndByPageInPositionOrder) {
  AppWithDb h;
  // Stored out of order, and with the children naming another database.
  EXPECT_EQ(h.call("cache_database",
                   {{"database", database("db", {property("p2", 2, "elsewhere"), property("p1", 1)},
                                          {view("v2", 5), view("v1", -1, "elsewhere")})}}),
            "ok: null");
  // The record's fields come in a fixed order of their own while the config keys are sorted, so
  // the answer is compared as text and not as parsed json. The two children that were sent with
  // "elsewhere" come back under "db". Position -1 puts v1 ahead of v2 at 5, so negative positions
  // sort as numbers.
  const std::string expected =
      R"({"id":"db","workspace_id":"w","page_id":"pg","title":"Tasks","created_by":"u",)"
      R"("created_at":"2024-01-01","updated_at":"2024-01-02","properties":[)"
      R"({"id":"p1","database_id":"db","name":"Prop","type":"text","config":{"a":2,"b":1},)"
      R"("position":1.0,"created_at":"2024-01-01"},)"
      R"({"id":"p2","database_id":"db","name":"Prop","type":"text","config":{"a":2,"b":1},)"
      R"("position":2.0,"created_at":"2024-01-01"}],"views":[)"
      R"({"id":"v1","database_id":"db","name":"View","type":"table","config":{"sorts":[]},)"
      R"("position":-1.0,"created_by":"u","created_at":"2024-01-01","updated_at":"2024-01-02"},)"
      R"({"id":"v2","database_id":"db","name":"View","type":"table","config":{"sorts":[]},)"
      R"("position":5.0,"created_by":"u","created_at":"2024-01-01","updated_at":"2024-01-02"}]})";
  EXPECT_EQ(h.call("get_cached_database", {{"database_id", "db"}}), "ok: " + expected);
  EXPECT_EQ(h.call("get_cached_database_by_page", {{"page_id", "pg"}}), "ok: " + expected);
  // The column holds compact JSON text with sorted keys, which is what the SQL comparisons in the
  // other tests rely on.
  EXPECT_EQ(h.value("SELECT config FROM database_properties WHERE id = 'p1'"), R"({"a":2,"b":1})");

  // Nothing cached is an error, never null.
  EXPECT_EQ(h.call("get_cached_database", {{"database_id", "db2"}}), "err: Query returned no rows");
  // "db" is the id of a cached database but not the id of its page, so this lookup has to fail. It
  // would succeed if the page lookup matched on the database id as well.
  EXPECT_EQ(h.call("get_cached_database_by_page", {{"page_id", "db"}}),
            "err: Query returned no rows");

  // Config text that is not JSON reads as an empty object.
  h.exec("UPDATE database_views SET config = 'not json' WHERE id = 'v1'");
  // One unreadable config does not fail the read: the view is still listed, only with an empty
  // config.
  EXPECT_EQ(h.call_ok("get_cached_database", {{"database_id", "db"}})["views"][0]["config"],
            json::object());
}

TEST(CachedDatabase, StoringAgainUpdatesInPlaceReplacesChildrenAndKeepsEveryRow) {
  AppWithDb h;
  h.call_ok("cache_database", {{"database", database("db", {property("p1", 1)}, {view("v1", 1)})}});
  // One clean row and one that is about to become a local edit, so that both kinds are seen to
  // survive storing the database again. Rows go away when their database is removed, so a store
  // that deleted and reinserted the database record would put them at risk.
  h.call_ok("cache_database_rows", {{"database_id", "db"}, {"rows", {row("clean"), row("local")}}});
  h.exec("UPDATE database_rows SET dirty = 1, cells = '{\"p\":\"mine\"}' WHERE id = 'local'");
  // 'then' can never equal a real timestamp. The later check cached_at != 'then' therefore shows
  // that the column was rewritten, without a pause and without comparing clock readings.
  h.exec("UPDATE databases SET cached_at = 'then'");
  const auto rows_before = rows_of(h, "db");

  // The second copy has a different property and no views at all, so p1 and v1 both have to go:
  // children absent from the new copy are removed, not merged with it.
  json again = database("db", {property("p9", 3)}, {});
  again["title"] = "Renamed";
  EXPECT_EQ(h.call("cache_database", {{"database", again}}), "ok: null");

  // SQLite gives a comparison as 1 or 0, so the trailing 1 means that cached_at has changed.
  EXPECT_EQ(h.value("SELECT title || ' ' || (cached_at != 'then') FROM databases"), "Renamed 1");
  EXPECT_EQ(h.column("SELECT id FROM database_properties"), std::vector<std::string>{"p9"});
  EXPECT_EQ(h.value("SELECT COUNT(*) FROM database_views"), "0");
  EXPECT_EQ(rows_of(h, "db"), rows_before);
  // Two empty lists would also have compared equal above. The count proves that there were rows to
  // keep.
  EXPECT_EQ(rows_before.size(), 2u);
}

TEST(CachedDatabase, AStoreThatFailsPartWayKeepsThePreviousCopy) {
  AppWithDb h;
  h.call_ok("cache_database", {{"database", database("db", {property("p1", 1)}, {view("v1", 1)})}});
  // Two properties share the id "a", so the first can be inserted and the second breaks the unique
  // constraint. Everything the store changed up to then has to be undone, which is why the title,
  // the old property and the old view are all checked afterwards.
  json broken = database("db", {property("a", 1), property("a", 2)}, {view("v2", 1)});
  broken["title"] = "Broken";
  EXPECT_EQ(h.call("cache_database", {{"database", broken}}),
            "err: UNIQUE constraint failed: database_properties.id");
  EXPECT_EQ(h.value("SELECT title FROM databases"), "Tasks");
  EXPECT_EQ(h.column("SELECT id FROM database_properties"), std::vector<std::string>{"p1"});
  EXPECT_EQ(h.column("SELECT id FROM database_views"), std::vector<std::string>{"v1"});
}

TEST(CachedDatabase, ARecordThatDoesNotDecodeIsRefusedWhole) {
  AppWithDb h;
  // A property must carry its database_id even though storing puts it under the database's own id
  // whatever it says. The first property of this record is good, so the case also shows that one
  // bad child refuses the whole record.
  json no_database_id = property("p2", 2);
  no_database_id.erase("database_id");
  const std::vector<std::pair<json, std::string>> cases = {
      {database("db", {property("p1", 1), no_database_id}), "missing field `database_id`"},
      {[] {
         json d = database();
         // A list that is null is an error, while a list that is left out counts as empty, as the
         // end of this test shows.
         d["properties"] = nullptr;
         return d;
       }(),
       "invalid type: null, expected a sequence"},
      {json{{"id", "db"}}, "missing field `workspace_id`"},
  };
  for (const auto& [record, error] : cases) {
    EXPECT_EQ(h.call("cache_database", {{"database", record}}),
              "err: invalid args `database` for command `cache_database`: " + error);
  }
  // The records are refused while the arguments are being decoded, so not even the good parts,
  // such as the database with its first property, reach the table.
  EXPECT_EQ(h.value("SELECT COUNT(*) FROM databases"), "0");

  // Without lists the database has no properties and no views.
  EXPECT_EQ(h.call("cache_database", {{"database", {{"id", "db"}, {"workspace_id", "w"}}}}),
            "ok: null");
  // The id and the workspace_id were enough to store the database. The other text fields read back
  // as empty strings, not as null.
  EXPECT_EQ(h.call("get_cached_database", {{"database_id", "db"}}),
            R"(ok: {"id":"db","workspace_id":"w","page_id":"","title":"","created_by":"",)"
            R"("created_at":"","updated_at":"","properties":[],"views":[]})");
}

TEST(CachedDatabase, GetCachedDatabasesListsOneWorkspace) {
  AppWithDb h;
  // A workspace without databases gives an empty list, whereas asking for a single database that
  // is not cached is an error.
  EXPECT_EQ(h.call("get_cached_databases", {{"workspace_id", "w"}}), "ok: []");
  // The three databases all have the page "pg" and differ only in their id, their children and,
  // for the last one, the workspace. Nothing but the workspace can keep "c" out of the list.
  h.call_ok("cache_database", {{"database", database("a", {property("pa", 1, "a")})}});
  h.call_ok("cache_database", {{"database", database("b", {}, {view("vb", 1, "b")})}});
  json other = database("c");
  other["workspace_id"] = "other";
  h.call_ok("cache_database", {{"database", other}});

  const json listed = h.call_ok("get_cached_databases", {{"workspace_id", "w"}});
  // This stops the test at a wrong count, before the entries are looked into.
  ASSERT_EQ(listed.size(), 2u);
  std::vector<std::string> summary;
  for (const auto& d : listed) {
    // The number of properties and of views stands beside each id. "a 1 0" and "b 0 1" show that
    // children are given to their own database and not pooled over the workspace.
    summary.push_back(d["id"].get<std::string>() + " " + std::to_string(d["properties"].size()) +
                      " " + std::to_string(d["views"].size()));
  }
  // The order of the listing is not part of what is checked, so the summaries are sorted before
  // they are compared.
  std::sort(summary.begin(), summary.end());
  EXPECT_EQ(summary, (std::vector<std::string>{"a 1 0", "b 0 1"}));
}

TEST(CachedDatabase, ARemovedDatabaseTakesItsPropertiesViewsAndRowsWithIt) {
  AppWithDb h;
  h.call_ok("create_database_locally", {{"database_id", "db"},
                                        {"page_id", "pg"},
                                        {"workspace_id", "w"},
                                        {"title", "Tasks"},
                                        {"name_property_id", "name"},
                                        {"default_view_id", "view"},
                                        {"created_by", "u"}});
  // One clean row from the service and one unsynced local row. The dirty flag protects a row from
  // a refresh, but it must not keep a row alive once its database is gone.
  h.call_ok("cache_database_rows", {{"database_id", "db"}, {"rows", {row("clean")}}});
  h.call_ok(
      "create_row_locally",
      {{"row_id", "local"}, {"database_id", "db"}, {"cells", json::object()}, {"created_by", "u"}});
  // The database assigns the entry's id, so it is looked up by the operation. Creating the local
  // row queued an entry of its own, hence the filter. The value comes back as text, and std::stoll
  // turns it into the number that the command takes.
  const std::string entry = h.value("SELECT id FROM sync_queue WHERE operation = 'createDatabase'");

  // Discarding the unsynced create removes the database for real.
  EXPECT_EQ(h.call("discard_sync_entry", {{"entry_id", std::stoll(entry)}}), "ok: null");
  // pages is in the list because create_database_locally also writes the page that the database
  // lives on, and discarding the create has to take that back too.
  for (const char* table :
       {"databases", "database_properties", "database_views", "database_rows", "pages"}) {
    // The table name is streamed into the message, since otherwise a failure in the loop would not
    // tell which table still had records.
    EXPECT_EQ(h.value(std::string("SELECT COUNT(*) FROM ") + table), "0") << table;
  }
}

// ---- local database, property and view edits ---------------------------------------------------

json new_database(std::optional<std::string> parent) {
  json args = {{"database_id", "db"}, {"page_id", "pg"},          {"workspace_id", "w"},
               {"title", "Tasks"},    {"name_property_id", "np"}, {"default_view_id", "dv"},
               {"created_by", "u"}};
  // Without a parent the key is left out altogether and not sent as null, so the tests cover an
  // absent optional argument.
  if (parent) args["parent_id"] = *parent;
  return args;
}

TEST(LocalDatabase, CreateWritesPageDatabaseFirstPropertyAndViewAndQueuesThem) {
  for (const std::optional<std::string>& parent : {std::optional<std::string>(), {"parent"}}) {
    // Both passes create the same ids, so each needs a database of its own. In a shared one the
    // second pass would break the unique constraints.
    AppWithDb h;
    const std::string created = h.call("create_database_locally", new_database(parent));
    ASSERT_TRUE(created.starts_with("ok: ")) << created;
    // The time of creation cannot be known beforehand, so it is taken from the answer and put into
    // the expected text. substr(4) skips the four characters of "ok: " to leave plain JSON.
    const std::string now = json::parse(created.substr(4))["created_at"];
    EXPECT_TRUE(now.ends_with("+00:00")) << now;
    // The same stamp is expected in all five places: twice on the database, once on the property
    // and twice on the view. Taking the clock anew for each record would break this. The view's
    // config lists "np", so the first property is visible from the start.
    EXPECT_EQ(
        created,
        R"(ok: {"id":"db","workspace_id":"w","page_id":"pg","title":"Tasks","created_by":"u",)"
        R"("created_at":")" +
            now + R"(","updated_at":")" + now +
            R"(","properties":[)"
            R"({"id":"np","database_id":"db","name":"Name","type":"text","config":{},)"
            R"("position":0.0,"created_at":")" +
            now +
            R"("}],"views":[)"
            R"({"id":"dv","database_id":"db","name":"Default view","type":"table",)"
            R"("config":{"filters":[],"sorts":[],"visible_properties":["np"]},"position":0.0,)"
            R"("created_by":"u","created_at":")" +
            now + R"(","updated_at":")" + now + R"("}]})");
    EXPECT_EQ(h.value("SELECT config FROM database_views"),
              R"({"filters":[],"sorts":[],"visible_properties":["np"]})");

    const std::string parent_json = parent ? "\"parent\"" : "null";
    // Four records are written but just one entry is queued. Its payload carries the ids of the
    // page, the property and the view along with the title. A database without a parent has an
    // explicit "parent_id":null here, although the argument was left out.
    EXPECT_EQ(queue(h),
              std::vector<std::string>{R"(createDatabase database db {"default_view_id":"dv",)"
                                       R"("name_property_id":"np","page_id":"pg","parent_id":)" +
                                       parent_json + R"(,"title":"Tasks","workspace_id":"w"})"});
    // COALESCE is needed because a NULL parent would make the whole concatenation NULL. In "Tasks
    // database lg 0.0 1 1 1" the last three digits say that the page is dirty, that its content is
    // NULL and that both its timestamps are equal.
    EXPECT_EQ(h.value("SELECT COALESCE(parent_id, 'NULL') || ' ' || title || ' ' || page_type ||"
                      " ' ' || page_width || ' ' || position || ' ' || dirty || ' ' ||"
                      " (content IS NULL) || ' ' || (created_at = updated_at) FROM pages"),
              parent.value_or("NULL") + " Tasks database lg 0.0 1 1 1");
  }
}

TEST(LocalDatabase, AnEditThatFailsPartWayLeavesTablesAndQueueUnchanged) {
  AppWithDb h;
  // The default view's id is taken by another database, so the fourth insert fails.
  h.call_ok("cache_database",
            {{"database", database("other", {}, {view("dv", 1, "other")}, "op")}});
  EXPECT_EQ(h.call("create_database_locally", new_database(std::nullopt)),
            "err: UNIQUE constraint failed: database_views.id");
  // The page, the database and the property had been inserted when the view failed, so each of
  // their tables is checked for leftovers. The view "dv" that remains is the one of the other
  // database.
  EXPECT_EQ(h.column("SELECT id FROM databases"), std::vector<std::string>{"other"});
  EXPECT_EQ(h.value("SELECT COUNT(*) FROM pages"), "0");
  EXPECT_EQ(h.value("SELECT COUNT(*) FROM database_properties"), "0");
  EXPECT_EQ(h.column("SELECT id FROM database_views"), std::vector<std::string>{"dv"});
  // An entry left in the queue would describe a database that does not exist in the local tables.
  EXPECT_TRUE(queue(h).empty());
}

// A new property, view or row goes after the last one of its database.
enum class Item { Property, View, Row };

// The expected position is kept as JSON text, so that "1.0" and "1" count as different answers.
struct PositionCase {
  Item item;
  std::vector<double> existing;
  std::string expected;
};

// GoogleTest finds this overload through the namespace of its argument, so it has to stay in the
// same namespace as PositionCase. The item prints as its number, giving for example "2 after
// [1.0,2.5]" for a row.
void PrintTo(const PositionCase& c, std::ostream* os) {
  *os << static_cast<int>(c.item) << " after " << json(c.existing).dump();
}

class NewItemPosition : public ::testing::TestWithParam<PositionCase> {};

TEST_P(NewItemPosition, IsTheLargestPlusOne) {
  const PositionCase& c = GetParam();
  AppWithDb h;
  json properties = json::array();
  json views = json::array();
  json rows = json::array();
  // Only the list that matches the item under test is filled and the other two stay empty. The ids
  // old0 and old1 cannot clash with "new", which is created later.
  for (std::size_t i = 0; i < c.existing.size(); ++i) {
    const std::string id = "old" + std::to_string(i);
    if (c.item == Item::Property) properties.push_back(property(id, c.existing[i]));
    if (c.item == Item::View) views.push_back(view(id, c.existing[i]));
    if (c.item == Item::Row) rows.push_back(row(id, c.existing[i]));
  }
  // The json arrays convert to the std::vector<json> parameters of database(). The database has to
  // be stored before its rows, because a row of an uncached database breaks the foreign key.
  h.call_ok("cache_database", {{"database", database("db", properties, views)}});
  h.call_ok("cache_database_rows", {{"database_id", "db"}, {"rows", rows}});
  // Another database's items do not count.
  h.call_ok(
      "cache_database",
      {{"database", database("far", {property("fp", 99, "far")}, {view("fv", 99, "far")}, "fpg")}});
  // If the largest position were taken over all databases, these items at 99 would make the new
  // one 100.0.
  h.call_ok("cache_database_row", {{"database_id", "far"}, {"row", row("fr", 99)}});

  json created;
  switch (c.item) {
    case Item::Property:
      created = h.call_ok("create_property_locally", {{"property_id", "new"},
                                                      {"database_id", "db"},
                                                      {"name", "N"},
                                                      {"property_type", "text"},
                                                      {"config", json::object()}});
      break;
    case Item::View:
      created = h.call_ok("create_view_locally", {{"view_id", "new"},
                                                  {"database_id", "db"},
                                                  {"name", "N"},
                                                  {"view_type", "board"},
                                                  {"config", json::object()},
                                                  {"created_by", "u"}});
      break;
    case Item::Row:
      created = h.call_ok("create_row_locally", {{"row_id", "new"},
                                                 {"database_id", "db"},
                                                 {"cells", json::object()},
                                                 {"created_by", "u"}});
      break;
  }
  EXPECT_EQ(created["position"].dump(), c.expected);
}

// An empty database starts at 1.0, as if its largest position were 0. The pair 1, 2.5 gives 3.5,
// so fractions are kept and not rounded. The pair 4, 1 gives 5.0 and tells the largest from the
// others: one past the item stored last would be 2.0, and one past the count would be 3.0.
std::vector<PositionCase> position_cases() {
  std::vector<PositionCase> cases;
  for (Item item : {Item::Property, Item::View, Item::Row}) {
    cases.push_back({item, {}, "1.0"});
    cases.push_back({item, {0}, "1.0"});
    cases.push_back({item, {1, 2.5}, "3.5"});
    cases.push_back({item, {4, 1}, "5.0"});
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Databases, NewItemPosition, ::testing::ValuesIn(position_cases()));

// A config can be any kind of JSON, so an object with nested keys, a string, an array and null are
// tried in turn. The one text from dump() has to match both the column and the payload. The
// argument property_type is stored and queued under the name type.
TEST(LocalProperty, CreateStoresTheConfigAsGivenAndQueuesItWithoutPosition) {
  for (const json& config :
       {json{{"b", {{"y", 1}, {"x", 2}}}}, json("text"), json({1, 2}), json(nullptr)}) {
    AppWithDb h;
    h.call_ok("cache_database", {{"database", database()}});
    const json created = h.call_ok("create_property_locally", {{"property_id", "p"},
                                                               {"database_id", "db"},
                                                               {"name", "Status"},
                                                               {"property_type", "select"},
                                                               {"config", config}});
    EXPECT_EQ(created["config"], config);
    EXPECT_EQ(created["type"], "select");
    const std::string text = config.dump();
    EXPECT_EQ(h.value("SELECT config FROM database_properties"), text);
    EXPECT_EQ(queue(h), std::vector<std::string>{"createProperty property p {\"config\":" + text +
                                                 ",\"database_id\":\"db\",\"name\":\"Status\","
                                                 "\"type\":\"select\"}"});
  }
}

// The same edit is described three times: as it is sent to the command, as the table then holds
// it, and as the queue passes it on. The last two differ whenever a field is left out or ignored.
struct PatchCase {
  json params;
  std::string stored;  // name type config after the edit
  std::string sent;    // the params of the queued payload
};

void PrintTo(const PatchCase& c, std::ostream* os) { *os << c.params.dump(); }

class LocalPropertyUpdate : public ::testing::TestWithParam<PatchCase> {};

TEST_P(LocalPropertyUpdate, SetsTheGivenFieldsAndQueuesExactlyThose) {
  const PatchCase& c = GetParam();
  AppWithDb h;
  h.call_ok("cache_database", {{"database", database("db", {property("p", 1)})}});
  // The property starts as Prop, text, {"a":2,"b":1} at position 1, so a field that the edit does
  // not name has to come back with one of these values.
  const json updated =
      h.call_ok("update_property_locally",
                {{"database_id", "db"}, {"property_id", "p"}, {"params", c.params}});
  // The position is added here and not in the cases because none of them may change it, not even
  // the one that sends position 7.
  EXPECT_EQ(h.value("SELECT name || ' ' || type || ' ' || config || ' ' || position"
                    " FROM database_properties"),
            c.stored + " 1.0");
  EXPECT_EQ(updated["name"].get<std::string>() + " " + updated["type"].get<std::string>() + " " +
                updated["config"].dump(),
            c.stored);
  EXPECT_EQ(queue(h), std::vector<std::string>{R"(updateProperty property p {"database_id":"db",)"
                                               R"("params":)" +
                                               c.sent + R"(,"property_id":"p"})"});
}

// A null name or config counts as not given: it neither clears the stored value nor reaches the
// queue. A null inside the config is data and is kept, as in {"z":null}. An empty array is a real
// config and replaces the old one. A position is ignored, so {"position":7,"config":[]} sends just
// {"config":[]}.
INSTANTIATE_TEST_SUITE_P(
    Databases, LocalPropertyUpdate,
    ::testing::Values(
        PatchCase{{{"name", "Status"}}, R"(Status text {"a":2,"b":1})", R"({"name":"Status"})"},
        PatchCase{{{"name", "S"}, {"type", "select"}, {"config", {{"z", nullptr}}}},
                  R"(S select {"z":null})",
                  R"({"config":{"z":null},"name":"S","type":"select"})"},
        PatchCase{json::object(), R"(Prop text {"a":2,"b":1})", "{}"},
        PatchCase{{{"name", nullptr}, {"config", nullptr}}, R"(Prop text {"a":2,"b":1})", "{}"},
        PatchCase{
            {{"position", 7}, {"config", json::array()}}, "Prop text []", R"({"config":[]})"}));

TEST(LocalProperty, UnknownIdsFailAnUpdateButStillQueueADelete) {
  // The empty edit is tried as well, since it has nothing to write and could pass for a success.
  // It has to fail on an unknown id like the other.
  for (const json& params : {json::object(), json{{"name", "X"}}}) {
    AppWithDb h;
    EXPECT_EQ(h.call("update_property_locally",
                     {{"database_id", "db"}, {"property_id", "nope"}, {"params", params}}),
              "err: Query returned no rows");
    EXPECT_TRUE(queue(h).empty());
  }
  AppWithDb h;
  // Not even the database "db" is cached here, yet the delete succeeds and is queued. A delete
  // does not depend on there being anything to remove locally, whereas an update has to find the
  // property to answer with it.
  EXPECT_EQ(h.call("delete_property_locally", {{"database_id", "db"}, {"property_id", "nope"}}),
            "ok: null");
  EXPECT_EQ(queue(h),
            std::vector<std::string>{R"(deleteProperty property nope {"database_id":"db"})"});
  // No property "p" exists either, but the error is about the params: the arguments are decoded
  // before the property is looked up.
  EXPECT_EQ(h.call("update_property_locally",
                   {{"database_id", "db"}, {"property_id", "p"}, {"params", {{"name", 5}}}}),
            "err: invalid args `params` for command `update_property_locally`: invalid type: "
            "integer `5`, expected a string");
}

TEST(LocalProperty, DeleteLeavesCellsAndViewsThatNameTheProperty) {
  AppWithDb h;
  h.call_ok("cache_database", {{"database", database("db", {property("p", 1)})}});
  h.call_ok("cache_database_row", {{"database_id", "db"}, {"row", row("r", 1, {{"p", "v"}})}});
  EXPECT_EQ(h.call("delete_property_locally", {{"database_id", "db"}, {"property_id", "p"}}),
            "ok: null");
  EXPECT_EQ(h.value("SELECT COUNT(*) FROM database_properties"), "0");
  // The cell stored under "p" is still there, and the trailing 0 shows that the row was not marked
  // as locally edited by the delete.
  EXPECT_EQ(rows_of(h, "db"), std::vector<std::string>{R"(r {"p":"v"} 1.0 0)"});
}

TEST(LocalView, CreateUpdateAndDeleteQueueTheirPayloads) {
  AppWithDb h;
  h.call_ok("cache_database", {{"database", database()}});
  // The config is the bare number 42, which shows that a view accepts a config that is not an
  // object, just as a property does.
  const json created = h.call_ok("create_view_locally", {{"view_id", "v"},
                                                         {"database_id", "db"},
                                                         {"name", "Board"},
                                                         {"view_type", "board"},
                                                         {"config", 42},
                                                         {"created_by", "u"}});
  EXPECT_EQ(created["config"], 42);
  EXPECT_EQ(created["created_at"], created["updated_at"]);
  // The same id again fails and leaves the first view and its entry alone.
  json again = {{"view_id", "v"},      {"database_id", "db"}, {"name", "Other"},
                {"view_type", "list"}, {"config", nullptr},   {"created_by", "u"}};
  EXPECT_EQ(h.call("create_view_locally", again),
            "err: UNIQUE constraint failed: database_views.id");

  h.exec("UPDATE database_views SET updated_at = 'then'");
  // An edit without fields still counts as one: it renews updated_at and queues an updateView
  // entry with empty params. The marker 'then' makes the new stamp visible even when the calls
  // fall within the same clock tick.
  const json empty = h.call_ok(
      "update_view_locally", {{"database_id", "db"}, {"view_id", "v"}, {"params", json::object()}});
  EXPECT_EQ(empty["name"], "Board");
  EXPECT_NE(empty["updated_at"], "then");
  EXPECT_EQ(h.value("SELECT name || ' ' || config FROM database_views"), "Board 42");
  const json both =
      h.call_ok("update_view_locally", {{"database_id", "db"},
                                        {"view_id", "v"},
                                        {"params", {{"name", "B2"}, {"config", {{"k", 1}}}}}});
  EXPECT_EQ(h.value("SELECT name || ' ' || config FROM database_views"), R"(B2 {"k":1})");
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(both["config"], (json{{"k", 1}}));
  EXPECT_EQ(h.call("update_view_locally",
                   {{"database_id", "db"}, {"view_id", "nope"}, {"params", json::object()}}),
            "err: Query returned no rows");

  // The second pass finds no view but answers the same and queues again, which is why the list
  // below ends in two equal deleteView entries.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(h.call("delete_view_locally", {{"database_id", "db"}, {"view_id", "v"}}), "ok: null");
  }
  EXPECT_EQ(h.value("SELECT COUNT(*) FROM database_views"), "0");
  // The entries stand in the order of the edits and are not merged, so the two updates stay
  // separate. The second create and the update of "nope" failed and have left nothing here.
  EXPECT_EQ(
      queue(h),
      (std::vector<std::string>{
          R"(createView view v {"config":42,"database_id":"db","name":"Board","type":"board"})",
          R"(updateView view v {"database_id":"db","params":{},"view_id":"v"})",
          R"(updateView view v {"database_id":"db","params":{"config":{"k":1},"name":"B2"},)"
          R"("view_id":"v"})",
          R"(deleteView view v {"database_id":"db"})",
          R"(deleteView view v {"database_id":"db"})"}));
}

// A child needs the record of its database because of the foreign key, and the constraint's
// message comes back as the error. The edit and its queue entry stand or fall together, so three
// refused creates leave the queue empty.
TEST(LocalView, ADatabaseThatIsNotCachedTakesNoNewChildren) {
  AppWithDb h;
  EXPECT_EQ(h.call("create_view_locally", {{"view_id", "v"},
                                           {"database_id", "nope"},
                                           {"name", "V"},
                                           {"view_type", "table"},
                                           {"config", json::object()},
                                           {"created_by", "u"}}),
            "err: FOREIGN KEY constraint failed");
  EXPECT_EQ(h.call("create_property_locally", {{"property_id", "p"},
                                               {"database_id", "nope"},
                                               {"name", "P"},
                                               {"property_type", "text"},
                                               {"config", json::object()}}),
            "err: FOREIGN KEY constraint failed");
  EXPECT_EQ(h.call("create_row_locally", {{"row_id", "r"},
                                          {"database_id", "nope"},
                                          {"cells", json::object()},
                                          {"created_by", "u"}}),
            "err: FOREIGN KEY constraint failed");
  EXPECT_TRUE(queue(h).empty());
}

// ---- rows from the service ----------------------------------------------------------------------

TEST(CachedRows, ARefreshReplacesCleanRowsAndKeepsDirtyOnes) {
  AppWithDb h;
  h.call_ok("cache_database", {{"database", database()}});
  h.call_ok("cache_database",
            {{"database", database("other", {}, {}, "opg")}});
  // The four rows cover the four outcomes. "gone" is clean and not sent again, so it is deleted.
  // "kept" is clean and sent, so it is overwritten. "mine" is dirty and sent, and "lone" is dirty
  // and not sent, and both of these stay as they are.
  h.call_ok(
      "cache_database_rows",
      {{"database_id", "db"}, {"rows", {row("gone"), row("kept"), row("mine"), row("lone")}}});
  h.call_ok("cache_database_row", {{"database_id", "other"}, {"row", row("x")}});
  // All the columns that a refresh writes get values the service never sends, so an overwrite of
  // any of them would show.
  h.exec(
      "UPDATE database_rows SET dirty = 1, cells = '{\"p\":\"local\"}', position = 9,\n"
      "       updated_at = 'local', server_updated_at = 'base' WHERE id IN ('mine', 'lone')");

  json kept = row("kept", 2, {{"p", "new"}}, "2024-04-01");
  kept["database_id"] = "other";  // stored under the argument's database all the same
  EXPECT_EQ(h.call("cache_database_rows",
                   {{"database_id", "db"}, {"rows", {kept, row("mine", 3, {{"p", "server"}})}}}),
            "ok: null");
  EXPECT_EQ(rows_of(h, "db"),
            (std::vector<std::string>{R"(kept {"p":"new"} 2.0 0)", R"(lone {"p":"local"} 9.0 1)",
                                      R"(mine {"p":"local"} 9.0 1)"}));
  // server_updated_at must stay 'base' as well. It is what a row update sends as base_updated_at,
  // so moving it forward would claim that the local edit was made on a service copy it had not
  // started from.
  EXPECT_EQ(h.value("SELECT updated_at || ' ' || server_updated_at FROM database_rows"
                    " WHERE id = 'mine'"),
            "local base");
  // A clean row takes the updated_at of the service's record as its new server_updated_at.
  EXPECT_EQ(h.value("SELECT server_updated_at FROM database_rows WHERE id = 'kept'"), "2024-04-01");
  // Row "x" is clean and was not in the list, yet it stays: a refresh deletes only within the
  // database it was called for. Nor has "kept" landed here, despite the database_id it carried.
  EXPECT_EQ(rows_of(h, "other"), std::vector<std::string>{R"(x {"p":"v"} 1.0 0)"});

  // An empty list leaves only the dirty rows.
  EXPECT_EQ(h.call("cache_database_rows", {{"database_id", "db"}, {"rows", json::array()}}),
            "ok: null");
  EXPECT_EQ(h.column("SELECT id FROM database_rows WHERE database_id = 'db' ORDER BY id"),
            (std::vector<std::string>{"lone", "mine"}));
}

// Database "db" holding the clean row "old", where a row "c" cannot be written.
void cache_old_row_and_refuse_c(AppWithDb& h) {
  // "old" is clean, so a refresh that does not list it deletes it. Finding it again after a failed
  // refresh shows that the deletion was undone along with the inserts.
  h.call_ok("cache_database", {{"database", database()}});
  h.call_ok("cache_database_rows", {{"database_id", "db"}, {"rows", {row("old")}}});
  // The trigger gives a failure in the middle of a list that has nothing to do with decoding.
  // RAISE(ABORT) carries its text into the error, so tests can tell it from a constraint failure.
  h.exec(
      "CREATE TRIGGER refuse_c BEFORE INSERT ON database_rows WHEN NEW.id = 'c'\n"
      "BEGIN SELECT RAISE(ABORT, 'c cannot be written'); END");
}

TEST(CachedRows, ARefreshThatFailsLeavesEveryRowAsItWas) {
  AppWithDb h;
  cache_old_row_and_refuse_c(h);
  // "a" and "b" can be written before "c" is refused, so the refresh has to take back two inserts
  // and the removal of "old".
  EXPECT_EQ(h.call("cache_database_rows",
                   {{"database_id", "db"}, {"rows", {row("a"), row("b"), row("c")}}}),
            "err: c cannot be written");
  EXPECT_EQ(rows_of(h, "db"), std::vector<std::string>{R"(old {"p":"v"} 1.0 0)"});

  // A row without an id is refused before anything is deleted.
  EXPECT_EQ(h.call("cache_database_rows",
                   {{"database_id", "db"}, {"rows", {row("a"), {{"database_id", "db"}}}}}),
            "err: invalid args `rows` for command `cache_database_rows`: missing field `id`");
  EXPECT_EQ(rows_of(h, "db"), std::vector<std::string>{R"(old {"p":"v"} 1.0 0)"});

  // Rows of a database that is not cached cannot be stored; an empty list has nothing to store.
  EXPECT_EQ(h.call("cache_database_rows", {{"database_id", "nope"}, {"rows", {row("a")}}}),
            "err: FOREIGN KEY constraint failed");
  EXPECT_EQ(h.call("cache_database_rows", {{"database_id", "nope"}, {"rows", json::array()}}),
            "ok: null");
  EXPECT_EQ(h.call("cache_database_row", {{"database_id", "nope"}, {"row", row("a")}}),
            "err: FOREIGN KEY constraint failed");
  // The count runs over the whole table, so it would also show rows left behind under "nope".
  EXPECT_EQ(h.value("SELECT COUNT(*) FROM database_rows"), "1");
}

// Rows are written as they are read, yet a row that cannot be read is still the answer when the
// database refused an earlier row, and nothing of the list is kept.
struct UnreadableRowCase {
  // The name also becomes the last part of the test's name, where GoogleTest takes only letters,
  // digits and underscores.
  std::string name;
  std::string database_id;
  // This is json and not a vector because one case sends a string in place of the list.
  json rows;
  std::string answer;
};

void PrintTo(const UnreadableRowCase& c, std::ostream* os) { *os << c.name; }

class UnreadableRow : public ::testing::TestWithParam<UnreadableRowCase> {};

TEST_P(UnreadableRow, IsTheAnswerAndNothingIsWritten) {
  const UnreadableRowCase& c = GetParam();
  AppWithDb h;
  cache_old_row_and_refuse_c(h);
  EXPECT_EQ(h.call("cache_database_rows", {{"database_id", c.database_id}, {"rows", c.rows}}),
            c.answer);
  // The query has no filter on the database, so rows written under a database other than "db"
  // would be noticed too.
  EXPECT_EQ(h.column("SELECT id FROM database_rows"), std::vector<std::string>{"old"});
}

const std::string kRowsRefused = "err: invalid args `rows` for command `cache_database_rows`: ";
// An object with every reason to be taken for a row except the id, without which a row does not
// decode.
const json kNoId = {{"database_id", "db"}};

// The order of the errors is the point here. With "a", "c" and a row without id, the trigger
// refuses "c" first, but the answer is the missing id. With "nope" the foreign key would already
// refuse "a", and again the decoding error wins. So a database error may be reported only once the
// rest of the list has been read.
INSTANTIATE_TEST_SUITE_P(
    CachedRows, UnreadableRow,
    ::testing::Values(UnreadableRowCase{"after_rows_written",
                                        "db",
                                        {row("a"), row("b"), kNoId},
                                        kRowsRefused + "missing field `id`"},
                      UnreadableRowCase{"after_a_row_the_database_refused",
                                        "db",
                                        {row("a"), row("c"), kNoId},
                                        kRowsRefused + "missing field `id`"},
                      UnreadableRowCase{"of_a_database_not_cached",
                                        "nope",
                                        {row("a"), row("b"), kNoId},
                                        kRowsRefused + "missing field `id`"},
                      UnreadableRowCase{"with_a_bad_position",
                                        "nope",
                                        {row("a"), {{"id", "b"}, {"position", "x"}}},
                                        kRowsRefused + "invalid type: string \"x\", expected f64"},
                      UnreadableRowCase{
                          "no_list", "db", "rows",
                          kRowsRefused + "invalid type: string \"rows\", expected a sequence"}),
    [](const auto& info) { return info.param.name; });

TEST(CachedRows, ASingleRowSparesLocalEditsAndOverwritesACleanCopyWhole) {
  AppWithDb h;
  h.call_ok("cache_database", {{"database", database()}});
  h.call_ok("cache_database",
            {{"database", database("other", {}, {}, "opg")}});
  // The page is set so that the next call, whose row has none, can show whether the old value
  // lingers.
  json first = row("r", 1);
  first["page_id"] = "rp";
  EXPECT_EQ(h.call("cache_database_row", {{"database_id", "db"}, {"row", first}}), "ok: null");
  // Moved to another database and without a page, as the service now says.
  EXPECT_EQ(h.call("cache_database_row",
                   {{"database_id", "other"}, {"row", row("r", 2, {{"q", 1}}, "2024-05-01")}}),
            "ok: null");
  const std::string columns =
      "database_id || ' ' || cells || ' ' || position || ' ' || COALESCE(page_id, 'NULL') ||"
      " ' ' || updated_at || ' ' || server_updated_at || ' ' || dirty";
  const std::string sql = "SELECT " + columns + " FROM database_rows";
  // A clean row is replaced in full: the cells are not merged, the database changes, and the page
  // is NULL because the new record has none. Both stamps take the updated_at that was sent.
  EXPECT_EQ(h.value(sql), R"(other {"q":1} 2.0 NULL 2024-05-01 2024-05-01 0)");

  h.exec("UPDATE database_rows SET dirty = 1");
  // Skipping a dirty row is not an error, so the answer is the same as for a write. The stored row
  // keeps its database too, although the call names "db".
  EXPECT_EQ(h.call("cache_database_row", {{"database_id", "db"}, {"row", row("r", 5)}}),
            "ok: null");
  EXPECT_EQ(h.value(sql), R"(other {"q":1} 2.0 NULL 2024-05-01 2024-05-01 1)");
}

TEST(CachedRows, ReadBackInPositionOrderWithStoredCellsAsJson) {
  AppWithDb h;
  // No database is cached yet, and the answer is an empty list and not an error.
  EXPECT_EQ(h.call("get_cached_database_rows", {{"database_id", "db"}}), "ok: []");
  h.call_ok("cache_database", {{"database", database()}});
  h.call_ok("cache_database_rows",
            {{"database_id", "db"}, {"rows", {row("two", 2), row("one", 1), row("half", 1.5)}}});
  // The cells are set by SQL to get texts of three kinds. 'null' is valid JSON and reads as null,
  // 'not json' reads as an empty object, and the array with blanks around it reads as the array
  // [1,"a"].
  h.exec(R"(UPDATE database_rows SET cells = 'null' WHERE id = 'two';
            UPDATE database_rows SET cells = 'not json' WHERE id = 'one';
            UPDATE database_rows SET cells = ' [1, "a"] ' WHERE id = 'half';)");
  // The rows were stored as two, one, half and come back by position as 1, 1.5, 2.
  EXPECT_EQ(h.call("get_cached_database_rows", {{"database_id", "db"}}),
            R"(ok: [{"id":"one","database_id":"db","cells":{},"position":1.0,"created_by":"u",)"
            R"("created_at":"2024-02-01","updated_at":"2024-03-01","page_id":null},)"
            R"({"id":"half","database_id":"db","cells":[1,"a"],"position":1.5,"created_by":"u",)"
            R"("created_at":"2024-02-01","updated_at":"2024-03-01","page_id":null},)"
            R"({"id":"two","database_id":"db","cells":null,"position":2.0,"created_by":"u",)"
            R"("created_at":"2024-02-01","updated_at":"2024-03-01","page_id":null}])");
}

// ---- local row edits ----------------------------------------------------------------------------

TEST(LocalRow, CreateStoresADirtyRowAndQueuesItsCells) {
  AppWithDb h;
  h.call_ok("cache_database", {{"database", database()}});
  const std::string created = h.call("create_row_locally", {{"row_id", "r"},
                                                            {"database_id", "db"},
                                                            {"cells", {{"b", 1}, {"a", nullptr}}},
                                                            {"created_by", "u"}});
  ASSERT_TRUE(created.starts_with("ok: ")) << created;
  const std::string now = json::parse(created.substr(4))["created_at"];
  // Both timestamps are the same stamp, and the position is 1.0 as for the first row of an empty
  // database.
  EXPECT_EQ(created, R"(ok: {"id":"r","database_id":"db","cells":{"a":null,"b":1},)"
                     R"("position":1.0,"created_by":"u","created_at":")" +
                         now + R"(","updated_at":")" + now + R"(","page_id":null})");
  // The service has not confirmed this row, so it has no server_updated_at. A later update of such
  // a row therefore queues no base_updated_at.
  EXPECT_EQ(h.value("SELECT dirty || ' ' || COALESCE(server_updated_at, 'NULL') FROM"
                    " database_rows"),
            "1 NULL");
  EXPECT_EQ(queue(h), std::vector<std::string>{
                          R"(createRow row r {"cells":{"a":null,"b":1},"database_id":"db"})"});
  // The null cells are not what fails here: the id is already taken. The refused create must not
  // add a second createRow entry for the same row.
  EXPECT_EQ(
      h.call("create_row_locally",
             {{"row_id", "r"}, {"database_id", "db"}, {"cells", nullptr}, {"created_by", "u"}}),
      "err: UNIQUE constraint failed: database_rows.id");
  EXPECT_EQ(queue(h).size(), 1u);
}

struct MergeCase {
  std::string stored;  // cells text before the edit
  json patch;
  std::string merged;  // cells text after it
};

void PrintTo(const MergeCase& c, std::ostream* os) { *os << c.stored << " + " << c.patch.dump(); }

class LocalRowMerge : public ::testing::TestWithParam<MergeCase> {};

TEST_P(LocalRowMerge, SetsThePatchedKeysAndQueuesThePatchAsGiven) {
  const MergeCase& c = GetParam();
  AppWithDb h;
  h.call_ok("cache_database", {{"database", database()}});
  h.call_ok("cache_database_row", {{"database_id", "db"}, {"row", row("r")}});
  // Writing the column directly lets a case start from text that is not JSON, which a row sent by
  // the service could not give.
  h.exec("UPDATE database_rows SET cells = ?1", {c.stored});
  h.exec("UPDATE database_rows SET updated_at = 'then'");

  const json updated =
      h.call_ok("update_row_locally", {{"database_id", "db"}, {"row_id", "r"}, {"cells", c.patch}});
  EXPECT_EQ(h.value("SELECT cells FROM database_rows"), c.merged);
  EXPECT_EQ(updated["cells"].dump(), c.merged);
  // The row becomes dirty and gets a new stamp in every case, also where the patch leaves the
  // cells as they were.
  EXPECT_EQ(h.value("SELECT dirty || ' ' || (updated_at != 'then') FROM database_rows"), "1 1");
  // The patch is queued and not the merged cells, even if it is a string or null that changed
  // nothing locally. The base is 2024-03-01 although updated_at was set to 'then', so it comes
  // from server_updated_at.
  EXPECT_EQ(queue(h), std::vector<std::string>{R"(updateRow row r {"base_updated_at":)"
                                               R"("2024-03-01","cells":)" +
                                               c.patch.dump() + R"(,"database_id":"db"})"});
}

// The merge goes one level deep. In the first case b is replaced whole, so {"x":1} gives way to
// {"y":2}, and c is stored as null and not dropped. A patch that is not an object changes no
// cells. Stored text that is not JSON counts as an empty object and takes the patch, but a stored
// array is valid JSON and stays [1,2].
INSTANTIATE_TEST_SUITE_P(Databases, LocalRowMerge,
                         ::testing::Values(MergeCase{R"({"a":1,"b":{"x":1}})",
                                                     {{"b", {{"y", 2}}}, {"c", nullptr}},
                                                     R"({"a":1,"b":{"y":2},"c":null})"},
                                           MergeCase{R"({"a":1})", json::array({1}), R"({"a":1})"},
                                           MergeCase{R"({"a":1})", "text", R"({"a":1})"},
                                           MergeCase{R"({"a":1})", json::object(), R"({"a":1})"},
                                           MergeCase{R"({"a":1})", nullptr, R"({"a":1})"},
                                           MergeCase{"not json", {{"a", 2}}, R"({"a":2})"},
                                           MergeCase{"[1,2]", {{"a", 2}}, "[1,2]"}));

TEST(LocalRow, UpdateQueuesThePositionWhenGivenAndTheBaseWhenKnown) {
  struct Case {
    json position;  // null: not given
    bool from_service;
    std::string payload_tail;
  };
  // The cases pair a position given or not with a row the service knows or not. An unknown base or
  // position leaves its key out of the payload entirely. The integer 3 is queued as 3.0, because
  // positions are floating point.
  const std::vector<Case> cases = {
      {nullptr, true, R"("base_updated_at":"2024-03-01","cells":{},"database_id":"db"})"},
      {3, true, R"("base_updated_at":"2024-03-01","cells":{},"database_id":"db","position":3.0})"},
      {2.5, false, R"("cells":{},"database_id":"db","position":2.5})"},
      {nullptr, false, R"("cells":{},"database_id":"db"})"},
  };
  for (const auto& c : cases) {
    AppWithDb h;
    h.call_ok("cache_database", {{"database", database()}});
    // A row from the service comes with the stamp that serves as the base. A row created locally
    // has none, which gives the two cases without base_updated_at.
    if (c.from_service) {
      h.call_ok("cache_database_row", {{"database_id", "db"}, {"row", row("r", 1)}});
    } else {
      h.call_ok(
          "create_row_locally",
          {{"row_id", "r"}, {"database_id", "db"}, {"cells", json::object()}, {"created_by", "u"}});
    }
    json args = {{"database_id", "db"}, {"row_id", "r"}, {"cells", json::object()}};
    if (!c.position.is_null()) args["position"] = c.position;
    const json updated = h.call_ok("update_row_locally", args);
    // Without a position the row stays at 1.0, where both ways of making it have put it. nlohmann
    // json compares numbers across types, so the integer 3 equals the 3.0 in the answer.
    EXPECT_EQ(updated["position"], c.position.is_null() ? json(1.0) : c.position);
    // Only the last entry is looked at, since the locally created row has a createRow entry before
    // it.
    EXPECT_EQ(queue(h).back(), "updateRow row r {" + c.payload_tail);
  }
}

TEST(LocalRow, AnUpdateThatCannotReadTheStoredRowChangesNothing) {
  AppWithDb h;
  h.call_ok("cache_database", {{"database", database()}});
  EXPECT_EQ(h.call("update_row_locally",
                   {{"database_id", "db"}, {"row_id", "nope"}, {"cells", {{"a", 1}}}}),
            "err: Query returned no rows");

  // Stored cells that cannot be read as text fail the edit instead of being replaced by the
  // patch alone.
  h.call_ok("cache_database_row", {{"database_id", "db"}, {"row", row("r")}});
  // A blob differs from text that is not JSON. Such text reads as an empty object and takes the
  // patch, while a blob in the column is a type error that stops the edit.
  h.exec("UPDATE database_rows SET cells = X'7B7D'");
  EXPECT_EQ(
      h.call("update_row_locally", {{"database_id", "db"}, {"row_id", "r"}, {"cells", {{"a", 1}}}}),
      "err: Invalid column type Blob at index: 0, name: cells");
  // The column is still a blob and the dirty flag still 0, so the failed edit has neither
  // converted the cells nor marked the row.
  EXPECT_EQ(h.value("SELECT typeof(cells) || ' ' || dirty FROM database_rows"), "blob 0");
  EXPECT_TRUE(queue(h).empty());
}

TEST(LocalRow, DeleteRemovesTheRowWhateverItsFlagAndAlwaysQueues) {
  AppWithDb h;
  h.call_ok("cache_database", {{"database", database()}});
  h.call_ok(
      "create_row_locally",
      {{"row_id", "r"}, {"database_id", "db"}, {"cells", json::object()}, {"created_by", "u"}});
  // "r" is an unsynced local row and "nope" was never stored. Both deletes answer alike and both
  // are queued.
  for (const char* id : {"r", "nope"}) {
    EXPECT_EQ(h.call("delete_row_locally", {{"database_id", "db"}, {"row_id", id}}), "ok: null");
  }
  EXPECT_EQ(h.value("SELECT COUNT(*) FROM database_rows"), "0");
  // Deleting the unsynced row does not cancel its createRow entry: the create stays in the queue,
  // ahead of the delete.
  EXPECT_EQ(queue(h),
            (std::vector<std::string>{R"(createRow row r {"cells":{},"database_id":"db"})",
                                      R"(deleteRow row r {"database_id":"db"})",
                                      R"(deleteRow row nope {"database_id":"db"})"}));
}

}  // namespace
}  // namespace kelmo
