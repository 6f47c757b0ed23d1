#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>

#include "json/write.h"
#include "records/database_records.h"
#include "records/file_records.h"
#include "records/oauth_records.h"
#include "records/page_records.h"
#include "records/sync_records.h"
#include "records/timestamp.h"
#include "records/workspace_records.h"
#include "shell/call_arguments.h"
#include "support/calls.h"

namespace kelmo::records {
namespace {

// Reads `input` as R the way a command reads a record argument: `input` is the text of the
// argument `record` of a request line, checked by the bridge's own pass, and the argument's
// text is read by the text reader. A refusal gives the reader's own text (what the invalid-args
// answer carries as its detail).
template <class R>
Result<R> read_from_request(std::string_view input) {
  auto call = testing::make_call_from_text("read", "{\"record\":" + std::string(input) + "}");
  if (!call) return std::unexpected(std::move(call.error()));
  auto read = shell::read_argument<R>(*call, "read", "record");
  if (!read) {
    constexpr std::string_view kAnswer = "invalid args `record` for command `read`: ";
    std::string message = std::move(read.error().message);
    if (message.starts_with(kAnswer)) message.erase(0, kAnswer.size());
    return fail(std::move(message));
  }
  return read;
}

// Reads `input` as R and writes it back; a refusal gives "error: " and the reader's text.
template <class R>
std::string round_trip(std::string_view input) {
  auto read = read_from_request<R>(input);
  if (!read) return "error: " + read.error().message;
  return to_json_text(write_value(*read));
}

struct Case {
  std::string (*round_trip)(std::string_view);
  const char* input;
  const char* expected;
};

void run(const std::vector<Case>& cases) {
  for (const auto& c : cases) EXPECT_EQ(c.round_trip(c.input), c.expected) << c.input;
}

constexpr auto page = &round_trip<PageRecord>;
constexpr auto summary = &round_trip<PageSummaryRecord>;
constexpr auto patch = &round_trip<PagePatch>;

constexpr const char* kDefaultPage =
    R"({"id":"p","workspace_id":"w","parent_id":null,"title":"","icon":"","cover_image":"",)"
    R"("content":null,"position":0.0,"page_type":"document","page_width":"lg",)"
    R"("page_font":"default","created_by":"","created_at":"","updated_at":"","locked_by":null,)"
    R"("locked_at":null,"locked_by_name":null,"has_collab_doc":false})";

TEST(PageRecords, ObjectForm) {
  run({
      {page, R"({"id":"p","workspace_id":"w"})", kDefaultPage},
      {page, R"({})", "error: missing field `id`"},
      {page, R"({"workspace_id":"w"})", "error: missing field `id`"},
      {page, R"({"id":"p"})", "error: missing field `workspace_id`"},
      {page, R"({"id":"p","workspace_id":"w","title":null})",
       "error: invalid type: null, expected a string"},
      {page, R"({"id":"p","workspace_id":null})", "error: invalid type: null, expected a string"},
      {page, R"({"id":5,"workspace_id":"w"})",
       "error: invalid type: integer `5`, expected a string"},
      {page, R"({"id":"p","workspace_id":"w","position":"3"})",
       "error: invalid type: string \"3\", expected f64"},
      {page, R"({"id":"p","workspace_id":"w","has_collab_doc":1})",
       "error: invalid type: integer `1`, expected a boolean"},
      {page, R"({"id":"p","workspace_id":"w","parent_id":7})",
       "error: invalid type: integer `7`, expected a string"},
      // Members are taken in key order: `position` comes before `title`.
      {page, R"({"id":"p","workspace_id":"w","title":5,"position":"x"})",
       "error: invalid type: string \"x\", expected f64"},
      // A bad member is reported before a missing required field.
      {page, R"({"title":5})", "error: invalid type: integer `5`, expected a string"},
      {page, R"("x")", "error: invalid type: string \"x\", expected struct PageRecord"},
      {page, R"(5)", "error: invalid type: integer `5`, expected struct PageRecord"},
      {page, R"(null)", "error: invalid type: null, expected struct PageRecord"},
      {page, R"(true)", "error: invalid type: boolean `true`, expected struct PageRecord"},
      {page, R"(2.5)", "error: invalid type: floating point `2.5`, expected struct PageRecord"},
  });
}

TEST(PageRecords, FieldsKeepTheirValuesAndOrder) {
  run({
      // Keys that name no field are ignored, whatever their value.
      {page, R"({"id":"p","workspace_id":"w","dirty":[1],"content_bytes":"x"})", kDefaultPage},
      {page,
       R"({"has_collab_doc":true,"locked_by_name":"N","locked_at":"t","locked_by":"u",)"
       R"("updated_at":"u2","created_at":"c","created_by":"b","page_font":"serif",)"
       R"("page_width":"full","page_type":"row","position":3,"content":{"z":[1.0,2],"a":null},)"
       R"("cover_image":"ci","icon":"i","title":"T","parent_id":null,"workspace_id":"w","id":"p"})",
       R"({"id":"p","workspace_id":"w","parent_id":null,"title":"T","icon":"i","cover_image":"ci",)"
       R"("content":{"a":null,"z":[1.0,2]},"position":3.0,"page_type":"row","page_width":"full",)"
       R"("page_font":"serif","created_by":"b","created_at":"c","updated_at":"u2","locked_by":"u",)"
       R"("locked_at":"t","locked_by_name":"N","has_collab_doc":true})"},
      {page, R"({"id":"p","workspace_id":"w","content":"just text","position":1e16})",
       R"({"id":"p","workspace_id":"w","parent_id":null,"title":"","icon":"","cover_image":"",)"
       R"("content":"just text","position":1e16,"page_type":"document","page_width":"lg",)"
       R"("page_font":"default","created_by":"","created_at":"","updated_at":"","locked_by":null,)"
       R"("locked_at":null,"locked_by_name":null,"has_collab_doc":false})"},
  });
}

// Writing a record that may be taken apart must give what writing a copy gives: the same
// fields and the same key order in content, alone and in a list.
TEST(PageRecords, WritingMovedRecordsGivesWhatWritingCopiesGives) {
  const char* inputs[] = {
      (R"({"id":"p","workspace_id":"w","title":"T","content":{"z":[1.0,"s",{"b":true,"a":[]}],)"
       R"("a":{"é":"\u00e9","n":-3,"u":18446744073709551615},"m":null}})"),
      R"(["p","w",null,"T","i","c",[{"y":1,"x":"long text that is not short-string stored"}]])",
  };
  for (const char* input : inputs) {
    auto read = read_from_request<PageRecord>(input);
    ASSERT_TRUE(read) << input << ": " << read.error().message;
    const auto expected = to_json_text(write_record(*read));
    PageRecord moved = *read;
    EXPECT_EQ(to_json_text(write_value(std::move(moved))), expected) << input;
    const std::vector<PageRecord> kept{*read, *read};
    auto pages = kept;
    EXPECT_EQ(to_json_text(write_value(std::move(pages))), "[" + expected + "," + expected + "]")
        << input;
  }
}

TEST(PageRecords, ArrayForm) {
  std::string nineteen = R"(["p","w")";
  for (int i = 0; i < 17; ++i) nineteen += ",null";
  nineteen += "]";
  run({
      {page, R"(["p","w"])", kDefaultPage},
      {page, R"(["p"])", "error: invalid length 1, expected struct PageRecord with 18 elements"},
      {page, R"([])", "error: invalid length 0, expected struct PageRecord with 18 elements"},
      {page, R"(["p","w",null,"T"])",
       R"({"id":"p","workspace_id":"w","parent_id":null,"title":"T","icon":"","cover_image":"",)"
       R"("content":null,"position":0.0,"page_type":"document","page_width":"lg",)"
       R"("page_font":"default","created_by":"","created_at":"","updated_at":"","locked_by":null,)"
       R"("locked_at":null,"locked_by_name":null,"has_collab_doc":false})"},
      // Elements are checked in order, before the length is.
      {page, R"(["p",3])", "error: invalid type: integer `3`, expected a string"},
      {page, nineteen.c_str(), "error: invalid type: null, expected a string"},
      {page,
       R"(["p","w",null,"","","",null,0,"document","lg","default","","","",null,null,null,false,1])",
       "error: invalid length 19, expected fewer elements in array"},
  });
}

TEST(PageRecords, SummaryIntegersAndPatches) {
  const char* summary_out =
      R"({"id":"p","workspace_id":"w","parent_id":null,"title":"","icon":"","cover_image":"",)"
      R"("position":0.0,"page_type":"document","page_width":"lg","page_font":"default",)"
      R"("created_by":"","created_at":"","updated_at":"","locked_by":null,"locked_at":null,)"
      R"("locked_by_name":null,"content_bytes":12,"has_collab_doc":false})";
  run({
      {summary, R"({"id":"p","workspace_id":"w","content_bytes":12})", summary_out},
      {summary, R"({"id":"p","workspace_id":"w","content_bytes":12.5})",
       "error: invalid type: floating point `12.5`, expected i64"},
      {summary, R"({"id":"p","workspace_id":"w","content_bytes":12.0})",
       "error: invalid type: floating point `12.0`, expected i64"},
      {summary, R"({"id":"p","workspace_id":"w","content_bytes":1e3})",
       "error: invalid type: floating point `1000.0`, expected i64"},
      {summary, R"({"id":"p","workspace_id":"w","content_bytes":9223372036854775808})",
       "error: invalid value: integer `9223372036854775808`, expected i64"},
      {summary, R"({"id":"p","workspace_id":"w","content_bytes":18446744073709551616})",
       "error: invalid type: floating point `18446744073709552000.0`, expected i64"},
      {summary, R"(["p"])",
       "error: invalid length 1, expected struct PageSummaryRecord with 18 elements"},
      {patch, R"({})",
       R"({"title":null,"icon":null,"cover_image":null,"content":null,"position":null,)"
       R"("page_width":null,"parent_id":null,"clear_parent":null})"},
      {patch, R"({"title":null,"content":null,"position":2,"clear_parent":true,"x":1})",
       R"({"title":null,"icon":null,"cover_image":null,"content":null,"position":2.0,)"
       R"("page_width":null,"parent_id":null,"clear_parent":true})"},
      {patch, R"({"clear_parent":"true"})",
       "error: invalid type: string \"true\", expected a boolean"},
      {patch, R"([])",
       R"({"title":null,"icon":null,"cover_image":null,"content":null,"position":null,)"
       R"("page_width":null,"parent_id":null,"clear_parent":null})"},
      {patch, R"([null,null,null,null,null,null,null,null,null])",
       "error: invalid length 9, expected fewer elements in array"},
      {patch, R"("x")", "error: invalid type: string \"x\", expected struct PagePatch"},
  });
  auto negative = read_from_request<PageSummaryRecord>(
      R"({"id":"p","workspace_id":"w","content_bytes":-9223372036854775808})");
  ASSERT_TRUE(negative);
  EXPECT_EQ(negative->content_bytes, std::numeric_limits<std::int64_t>::min());
}

constexpr auto row = &round_trip<RowRecord>;
constexpr auto database = &round_trip<DatabaseRecord>;
constexpr auto property = &round_trip<PropertyRecord>;
constexpr auto view = &round_trip<ViewRecord>;
constexpr auto property_patch = &round_trip<PropertyPatch>;
constexpr auto view_patch = &round_trip<ViewPatch>;

TEST(DatabaseRecords, RowsPropertiesViews) {
  run({
      {row, R"({"id":"r","database_id":"d"})",
       R"({"id":"r","database_id":"d","cells":{},"position":0.0,"created_by":"","created_at":"",)"
       R"("updated_at":"","page_id":null})"},
      {row, R"({"id":"r","database_id":"d","cells":null,"position":-1.25,"page_id":"pg"})",
       R"({"id":"r","database_id":"d","cells":null,"position":-1.25,"created_by":"",)"
       R"("created_at":"","updated_at":"","page_id":"pg"})"},
      {row, R"({"id":"r","database_id":"d","cells":{"b":{"y":1,"x":2.0},"a":"s"}})",
       R"({"id":"r","database_id":"d","cells":{"a":"s","b":{"x":2.0,"y":1}},"position":0.0,)"
       R"("created_by":"","created_at":"","updated_at":"","page_id":null})"},
      {row, R"({"id":"r"})", "error: missing field `database_id`"},
      {row, R"({"id":"r","database_id":"d","created_by":null})",
       "error: invalid type: null, expected a string"},
      {row, R"(["r"])", "error: invalid length 1, expected struct RowRecord with 8 elements"},
      {row, R"(["r","d",[1],2,"b","c","u","p",9])",
       "error: invalid length 9, expected fewer elements in array"},
      {property, R"({"id":"c","database_id":"d","config":null})",
       R"({"id":"c","database_id":"d","name":"","type":"","config":null,"position":0.0,)"
       R"("created_at":""})"},
      {property, R"([])",
       "error: invalid length 0, expected struct PropertyRecord with 7 elements"},
      {view, R"(["v","d","Grid","table",{"b":1,"a":2},4])",
       R"({"id":"v","database_id":"d","name":"Grid","type":"table","config":{"a":2,"b":1},)"
       R"("position":4.0,"created_by":"","created_at":"","updated_at":""})"},
      {view, R"(["v"])", "error: invalid length 1, expected struct ViewRecord with 9 elements"},
      {property_patch, R"({"config":null})", R"({"name":null,"type":null,"config":null})"},
      {property_patch, R"({"config":{},"type":"text"})",
       R"({"name":null,"type":"text","config":{}})"},
      {property_patch, R"(1)", "error: invalid type: integer `1`, expected struct PropertyPatch"},
      {view_patch, R"({"name":"N","config":[1]})", R"({"name":"N","config":[1]})"},
      {view_patch, R"({"name":false})", "error: invalid type: boolean `false`, expected a string"},
  });
}

TEST(DatabaseRecords, DatabaseWithItsLists) {
  run({
      {database, R"({"id":"d","workspace_id":"w"})",
       R"({"id":"d","workspace_id":"w","page_id":"","title":"","created_by":"","created_at":"",)"
       R"("updated_at":"","properties":[],"views":[]})"},
      {database,
       R"({"id":"d","workspace_id":"w","properties":[{"id":"c1","database_id":"d"},)"
       R"(["c2","d","Name","text",null,2]],"views":[{"id":"v","database_id":"d","position":1}]})",
       R"({"id":"d","workspace_id":"w","page_id":"","title":"","created_by":"","created_at":"",)"
       R"("updated_at":"","properties":[{"id":"c1","database_id":"d","name":"","type":"",)"
       R"("config":{},"position":0.0,"created_at":""},{"id":"c2","database_id":"d",)"
       R"("name":"Name","type":"text","config":null,"position":2.0,"created_at":""}],)"
       R"("views":[{"id":"v","database_id":"d","name":"","type":"","config":{},"position":1.0,)"
       R"("created_by":"","created_at":"","updated_at":""}]})"},
      {database, R"({"id":"d","workspace_id":"w","properties":null})",
       "error: invalid type: null, expected a sequence"},
      {database, R"({"id":"d","workspace_id":"w","views":{}})",
       "error: invalid type: map, expected a sequence"},
      // The first bad element decides, and nothing of the database is taken.
      {database,
       R"({"id":"d","workspace_id":"w","properties":[{"id":"c1","database_id":"d"},{"id":"c2"},)"
       R"({"id":3}]})",
       "error: missing field `database_id`"},
      {database, R"({"id":"d","workspace_id":"w","views":[{"id":"v","database_id":"d"},"x"]})",
       "error: invalid type: string \"x\", expected struct ViewRecord"},
      {database, R"(["d"])",
       "error: invalid length 1, expected struct DatabaseRecord with 9 elements"},
  });
}

constexpr auto workspace = &round_trip<WorkspaceRecord>;
constexpr auto user = &round_trip<UserRecord>;
constexpr auto favorite = &round_trip<FavoriteRecord>;
constexpr auto outcome = &round_trip<ReplayOutcome>;

TEST(WorkspaceRecords, WorkspacesUsersFavorites) {
  run({
      {workspace, R"({"id":"w"})",
       R"({"id":"w","name":"","slug":"","owner_id":"","role":"","created_at":"","updated_at":""})"},
      {workspace, R"(["w","N","n","o","owner"])",
       R"({"id":"w","name":"N","slug":"n","owner_id":"o","role":"owner","created_at":"",)"
       R"("updated_at":""})"},
      {workspace, R"([])",
       "error: invalid length 0, expected struct WorkspaceRecord with 7 elements"},
      {workspace, R"(["w","","","","","","",""])",
       "error: invalid length 8, expected fewer elements in array"},
      {workspace, R"({"name":"N"})", "error: missing field `id`"},
      {user, R"({"id":"u","is_admin":true})",
       R"({"id":"u","email":"","name":"","is_admin":true,"created_at":"","updated_at":""})"},
      {user, R"({"id":"u","is_admin":1})", "error: invalid type: integer `1`, expected a boolean"},
      {user, R"([])", "error: invalid length 0, expected struct UserRecord with 6 elements"},
      {user, R"("u")", "error: invalid type: string \"u\", expected struct UserRecord"},
      {favorite, R"({"id":"f","page_id":"p"})",
       R"({"id":"f","user_id":"","page_id":"p","position":0.0,"page_title":"","page_icon":"",)"
       R"("page_type":"document","page_workspace_id":"","created_at":""})"},
      {favorite, R"({"id":"f"})", "error: missing field `page_id`"},
      {favorite, R"({"page_id":"p"})", "error: missing field `id`"},
      // The length named is the place where the missing required value was expected.
      {favorite, R"(["f","u"])",
       "error: invalid length 2, expected struct FavoriteRecord with 9 elements"},
      {favorite, R"(["f"])",
       "error: invalid length 2, expected struct FavoriteRecord with 9 elements"},
      {favorite, R"({"id":"f","page_id":"p","position":null})",
       "error: invalid type: null, expected f64"},
  });
}

TEST(SyncRecords, ReplayOutcomeCountsDefaultToZero) {
  run({
      {outcome, R"({})", R"({"synced":0,"failed":0,"conflicts":0})"},
      {outcome, R"({"conflicts":3,"synced":-1,"other":"x"})",
       R"({"synced":-1,"failed":0,"conflicts":3})"},
      {outcome, R"([4])", R"({"synced":4,"failed":0,"conflicts":0})"},
      {outcome, R"([])", R"({"synced":0,"failed":0,"conflicts":0})"},
      {outcome, R"([1,2,3])", R"({"synced":1,"failed":2,"conflicts":3})"},
      {outcome, R"([1,2,3,4])", "error: invalid length 4, expected fewer elements in array"},
      {outcome, R"({"synced":1.5})", "error: invalid type: floating point `1.5`, expected i64"},
      {outcome, R"({"failed":9223372036854775808})",
       "error: invalid value: integer `9223372036854775808`, expected i64"},
      {outcome, R"({"failed":null})", "error: invalid type: null, expected i64"},
      {outcome, R"("x")", "error: invalid type: string \"x\", expected struct ReplayOutcome"},
  });
}

TEST(AnswerRecords, WrittenInFieldOrder) {
  SearchHit hit;
  hit.id = "p";
  hit.workspace_id = "w";
  hit.title = "T";
  hit.icon = "i";
  hit.page_type = "row";
  EXPECT_EQ(to_json_text(write_record(hit)),
            R"({"id":"p","workspace_id":"w","title":"T","icon":"i","headline":"","rank":0.0,)"
            R"("page_type":"row"})");
  hit.parent_title = "Parent";
  EXPECT_EQ(to_json_text(write_record(hit)),
            R"({"id":"p","workspace_id":"w","title":"T","icon":"i","headline":"","rank":0.0,)"
            R"("page_type":"row","parent_title":"Parent"})");

  PrefetchCandidate candidate;
  candidate.id = "p";
  candidate.content_bytes = 5;
  candidate.page_type = "document";
  EXPECT_EQ(to_json_text(write_record(candidate)),
            R"({"id":"p","has_content":false,"content_bytes":5,"yjs_state_bytes":0,)"
            R"("db_bytes":0,"cached_for":null,"last_viewed_at":null,"page_type":"document",)"
            R"("dirty":false,"prefetch_attempts":0,"prefetch_failed_at":null})");

  SyncQueueEntry entry;
  entry.id = 7;
  entry.operation = "updatePage";
  entry.entity_type = "page";
  entry.entity_id = "p";
  entry.payload = R"({"title":"x"})";
  entry.created_at = "2024-01-01 00:00:00";
  entry.status = "pending";
  EXPECT_EQ(to_json_text(write_record(entry)),
            R"({"id":7,"operation":"updatePage","entity_type":"page","entity_id":"p",)"
            R"("payload":"{\"title\":\"x\"}","created_at":"2024-01-01 00:00:00","retries":0,)"
            R"("last_error":null,"status":"pending"})");

  EXPECT_EQ(to_json_text(write_record(PageCacheStats{0, 52428800, 0, 0})),
            R"({"total_bytes":0,"max_bytes":52428800,"page_count":0,"cached_count":0})");
  EXPECT_EQ(to_json_text(write_record(FileCacheStats{1, 2, 3})),
            R"({"total_bytes":1,"file_count":2,"max_bytes":3})");
  EXPECT_EQ(to_json_text(write_record(CachedFileUrl{"https://s/f", "kelmo-local://localhost/f"})),
            R"({"server_url":"https://s/f","local_url":"kelmo-local://localhost/f"})");
  EXPECT_EQ(to_json_text(write_record(OAuthRedirectResult{"c", std::nullopt, std::nullopt})),
            R"({"code":"c","state":null,"error":null})");
}

TEST(AnswerRecords, PositionsThatAreNotFiniteAreNull) {
  RowRecord r;
  r.id = "r";
  r.database_id = "d";
  r.position = std::numeric_limits<double>::infinity();
  EXPECT_EQ(to_json_text(write_record(r)),
            R"({"id":"r","database_id":"d","cells":{},"position":null,"created_by":"",)"
            R"("created_at":"","updated_at":"","page_id":null})");
}

TEST(Timestamp, Rfc3339UtcWithTheFewestFractionDigits) {
  using namespace std::chrono;
  const auto base = sys_days(year{2024} / February / 29) + 23h + 59min + 59s;
  struct {
    system_clock::duration extra;
    const char* expected;
  } cases[] = {
      {0ns, "2024-02-29T23:59:59+00:00"},
      {250ms, "2024-02-29T23:59:59.250+00:00"},
      {1us, "2024-02-29T23:59:59.000001+00:00"},
      {120us, "2024-02-29T23:59:59.000120+00:00"},
      {1ns, "2024-02-29T23:59:59.000000001+00:00"},
      {123456789ns, "2024-02-29T23:59:59.123456789+00:00"},
      {1s, "2024-03-01T00:00:00+00:00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rfc3339_utc(system_clock::time_point(base.time_since_epoch() + c.extra)), c.expected);
  }
  EXPECT_EQ(rfc3339_utc(system_clock::time_point{}), "1970-01-01T00:00:00+00:00");
}

TEST(Timestamp, NowHasTheUtcOffset) {
  const std::string now = now_rfc3339_utc();
  EXPECT_TRUE(now.ends_with("+00:00")) << now;
  EXPECT_EQ(now[10], 'T') << now;
}

}  // namespace
}  // namespace kelmo::records

namespace kelmo::records {
namespace {

// Each case is an input and either the refusal it gets or a plain spelling of the same value:
// the input must read as that spelling reads (which must be accepted).
struct Spelling {
  std::string input;
  std::string plain_or_error;
};

template <class T>
void expect_spellings(const std::vector<Spelling>& cases) {
  for (const auto& c : cases) {
    std::string expected = c.plain_or_error;
    if (!expected.starts_with("error: ")) {
      expected = round_trip<T>(c.plain_or_error);
      ASSERT_FALSE(expected.starts_with("error: ")) << c.plain_or_error << ": " << expected;
    }
    EXPECT_EQ(round_trip<T>(c.input), expected) << c.input;
  }
}

// A record is read from the text the page sent, never from a tree: white space, member order,
// repeated keys (the last counts, in the record and in its content), keys spelled with escapes
// and the array form all read as the plain object; a refusal names the first bad field in key
// order, a missing field, or the wrong shape.
TEST(RecordText, EverySpellingOfAPageReadsAsItsPlainForm) {
  expect_spellings<PageRecord>({
      {R"( { "workspace_id" : "w" , "id" : "p" , "content" : { "z" : 1 , "a" : [ 2 ] } } )",
       R"({"id":"p","workspace_id":"w","content":{"a":[2],"z":1}})"},
      {R"({"id":"p","workspace_id":"w","content":null,"title":"T"})",
       R"({"id":"p","workspace_id":"w","title":"T"})"},
      {R"({"id":"p","workspace_id":"w","content":"text","position":3})",
       R"({"id":"p","workspace_id":"w","content":"text","position":3.0})"},
      {R"({"id":"a","workspace_id":"w","id":"b","content":{"k":1,"k":2},)"
       R"("content":{"x":{"k":1,"k":[]}}})",
       R"({"id":"b","workspace_id":"w","content":{"x":{"k":[]}}})"},
      {R"({"\u0069d":"p","workspace_id":"w","t\u0069tle":"\u00e9"})",
       R"({"id":"p","workspace_id":"w","title":"é"})"},
      {R"(["p","w",null,"T","i","c",{"y":1,"x":2},1.5])",
       R"({"id":"p","workspace_id":"w","title":"T","icon":"i","cover_image":"c",)"
       R"("content":{"x":2,"y":1},"position":1.5})"},
      {R"({"id":"p","workspace_id":"w","title":5,"position":"x"})",
       "error: invalid type: string \"x\", expected f64"},
      {R"({"title":5})", "error: invalid type: integer `5`, expected a string"},
      {R"({"workspace_id":"w"})", "error: missing field `id`"},
      {R"({"id":"p","workspace_id":"w","content":{"a":1},"has_collab_doc":"no"})",
       "error: invalid type: string \"no\", expected a boolean"},
      {R"(["p"])", "error: invalid length 1, expected struct PageRecord with 18 elements"},
      {R"(["p","w",null,"T","i","c",null,0,"d","lg","default","","","",null,null,null,false,1])",
       "error: invalid length 19, expected fewer elements in array"},
      {R"("page")", "error: invalid type: string \"page\", expected struct PageRecord"},
      {R"(5)", "error: invalid type: integer `5`, expected struct PageRecord"},
      {R"(null)", "error: invalid type: null, expected struct PageRecord"},
  });
  // A list of records: elements in either form, white space between them, and the first
  // element that is not a record refuses the list.
  expect_spellings<std::vector<PageRecord>>({
      {R"([{"id":"p","workspace_id":"w","content":{"b":1,"a":2}},{"id":"q","workspace_id":"w"}])",
       R"([{"id":"p","workspace_id":"w","content":{"a":2,"b":1}},{"id":"q","workspace_id":"w"}])"},
      {R"( [ ] )", "[]"},
      {R"( [ ["p","w"] , { "id" : "q" , "workspace_id" : "w" } , ["r","w",null,"T"] ] )",
       R"([{"id":"p","workspace_id":"w"},{"id":"q","workspace_id":"w"},)"
       R"({"id":"r","workspace_id":"w","title":"T"}])"},
      {R"([{"id":"p","workspace_id":"w"},{"id":5,"workspace_id":"w"}])",
       "error: invalid type: integer `5`, expected a string"},
      {R"({"id":"p"})", "error: invalid type: map, expected a sequence"},
      {R"([{"id":"p","workspace_id":"w"},"page"])",
       "error: invalid type: string \"page\", expected struct PageRecord"},
      {R"([{"id":"p","workspace_id":"w"},null])",
       "error: invalid type: null, expected struct PageRecord"},
      {R"([{"id":"p","workspace_id":"w"},["p"]])",
       "error: invalid length 1, expected struct PageRecord with 18 elements"},
  });
}

// A row's cells go to the table as the text read here, so that text must be their canonical
// form (keys sorted, the last of repeated keys, escapes resolved, numbers as the writer spells
// them), whatever form the service sent them in.
TEST(RecordText, RowCellsReadInTheirCanonicalForm) {
  expect_spellings<std::vector<RowRecord>>({
      {R"([{"id":"r","database_id":"d","cells":{"b":1,"a":{"d":2,"c":3},"b":[true]}}])",
       R"([{"id":"r","database_id":"d","cells":{"a":{"c":3,"d":2},"b":[true]}}])"},
      {R"( [ { "cells" : { "z" : null , "y" : [ 1 , { "k" : 2 , "j" : [ ] } ] } , "id" : "r" ,)"
       R"( "database_id" : "d" } ] )",
       R"([{"id":"r","database_id":"d","cells":{"y":[1,{"j":[],"k":2}],"z":null}}])"},
      // escapes in keys and strings, and characters that are written escaped
      {R"([{"id":"r","database_id":"d","cells":{"\u0062":"\u00e9\/\t\u001f\ud83d\ude00","a":"\""}}])",
       R"([{"id":"r","database_id":"d","cells":{"a":"\"","b":"é/\t\u001f😀"}}])"},
      // numbers in every form the writer spells differently
      {R"([{"id":"r","database_id":"d","cells":{"n":[1E2,-0,0.10,-0.0,1e-7,2.50e+3,)"
       R"(12345678901234567890,123456789012345678901234,-9223372036854775808,1.0]}}])",
       R"([{"id":"r","database_id":"d","cells":{"n":[100.0,0,0.1,-0.0,1e-7,2500.0,)"
       R"(12345678901234567890,1.2345678901234569e23,-9223372036854775808,1.0]}}])"},
      // cells that are not an object, absent, and null
      {R"([{"id":"r","database_id":"d","cells":[3,"x"]},{"id":"s","database_id":"d","cells":"t"},)"
       R"({"id":"t","database_id":"d","cells":5},{"id":"u","database_id":"d"},)"
       R"({"id":"v","database_id":"d","cells":null}])",
       R"([{"id":"r","database_id":"d","cells":[3,"x"]},{"id":"s","database_id":"d","cells":"t"},)"
       R"({"id":"t","database_id":"d","cells":5},{"id":"u","database_id":"d","cells":{}},)"
       R"({"id":"v","database_id":"d","cells":null}])"},
      // the cells key spelled with an escape, given twice, and a row in array form
      {R"([{"id":"r","database_id":"d","c\u0065lls":{"b":1,"a":2}},)"
       R"({"id":"s","database_id":"d","cells":{"x":1},"cells":{"b":1,"a":2}},)"
       R"(["t","d",{"b":{"y":1,"x":2},"a":0.5},2]])",
       R"([{"id":"r","database_id":"d","cells":{"a":2,"b":1}},)"
       R"({"id":"s","database_id":"d","cells":{"a":2,"b":1}},)"
       R"({"id":"t","database_id":"d","cells":{"a":0.5,"b":{"x":2,"y":1}},"position":2.0}])"},
      // positions in every form a number takes, and one that is no number
      {R"([{"id":"a","database_id":"d","position":-0},{"id":"b","database_id":"d","position":1E2},)"
       R"({"id":"c","database_id":"d","position":12345678901234567890},)"
       R"({"id":"d","database_id":"d","position":-9223372036854775808},)"
       R"({"id":"e","database_id":"d","position":123456789012345678901234},)"
       R"({"id":"f","database_id":"d","position":1e-400},{"id":"g","database_id":"d","position":-0.0},)"
       R"({"id":"h","database_id":"d","position":2.5e-3},{"id":"i","database_id":"d","position":0.1}])",
       R"([{"id":"a","database_id":"d","position":0.0},{"id":"b","database_id":"d","position":100.0},)"
       R"({"id":"c","database_id":"d","position":1.2345678901234567e19},)"
       R"({"id":"d","database_id":"d","position":-9.223372036854776e18},)"
       R"({"id":"e","database_id":"d","position":1.2345678901234569e23},)"
       R"({"id":"f","database_id":"d","position":0.0},{"id":"g","database_id":"d","position":-0.0},)"
       R"({"id":"h","database_id":"d","position":0.0025},{"id":"i","database_id":"d","position":0.1}])"},
      {R"([{"id":"a","database_id":"d","position":"1"}])",
       "error: invalid type: string \"1\", expected f64"},
      // refusals after the cells were read
      {R"([{"id":"r","database_id":"d","cells":{"b":1,"a":2},"position":"x"}])",
       "error: invalid type: string \"x\", expected f64"},
      {R"([{"id":"r","database_id":"d","cells":{"b":1}},{"cells":{"b":1,"a":2}}])",
       "error: missing field `id`"},
  });
}

}  // namespace
}  // namespace kelmo::records
