// The page cache seen from outside, as the front end uses it: pages stored in one run of the
// headless program are read back, searched and edited in the next, from the same kelmo.db.
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "support/program.h"
#include "support/temp_dir.h"

namespace kelmo {
namespace {

using nlohmann::json;

// Drives the page commands through separate runs that share one home directory, so a later run can
// see an earlier one's work only through the stored database. Calls that depend on each other go
// in different runs, because those within a run may overlap. One test follows pages from storing
// to the queue of edits; the other sends content around the nesting limit and checks that a
// refused page leaves no row.
struct PagesE2e : ::testing::Test {
  testing::TempDir home;

  // Runs the program once with these calls (they may run concurrently) and answers the
  // answer lines by id, as text.
  std::map<int, std::string> run(const std::vector<json>& calls) {
    return testing::run_headless_calls(KELMO_BINARY, home.path(), calls);
  }
};

json call(int id, const char* name, json args) {
  return {{"id", id}, {"cmd", name}, {"args", std::move(args)}};
}

TEST_F(PagesE2e, StoredPagesReadBackSearchAndEditAcrossRuns) {
  auto stored = run({
      call(1, "cache_page",
           {{"page",
             {{"id", "p"},
              {"workspace_id", "w"},
              {"title", "Η οδος"},
              {"updated_at", "2024-01-01T00:00:00+00:00"},
              {"content", {{"b", 1}, {"a", 2}}}}}}),
      call(2, "create_page_locally",
           {{"page_id", "n"},
            {"workspace_id", "w"},
            {"title", "Draft"},
            {"icon", ""},
            {"created_by", "u"}}),
  });
  EXPECT_EQ(stored[1], R"({"id":1,"ok":[]})");
  EXPECT_NE(stored[2].find(R"("ok":{"id":"n","workspace_id":"w")"), std::string::npos) << stored[2];

  auto read = run({
      call(1, "get_cached_page", {{"page_id", "p"}}),
      call(2, "search_cached_pages", {{"workspace_id", "w"}, {"query", "ΟΔΟΣ"}}),
      call(3, "get_page_cache_stats", json::object()),
      call(5, "get_cached_page", {{"page_id", "missing"}}),
  });
  EXPECT_NE(read[1].find(R"("content":{"a":2,"b":1},)"), std::string::npos) << read[1];
  // The query is in capitals and ends in Σ, while the title ends in the final form ς, so the
  // search must fold Greek case and treat both as one letter.
  EXPECT_EQ(read[2], R"({"id":2,"ok":[{"id":"p","workspace_id":"w","title":"Η οδος","icon":"",)"
                     R"("headline":"","rank":0.0,"page_type":"document"}]})");
  // The 13 bytes are the text {"a":2,"b":1} of page p. The draft n adds to page_count but not to
  // cached_count.
  EXPECT_EQ(read[3], R"({"id":3,"ok":{"total_bytes":13,"max_bytes":52428800,"page_count":2,)"
                     R"("cached_count":1}})");
  EXPECT_EQ(read[5], R"({"id":5,"err":"Query returned no rows"})");

  // The edit has a run of its own: beside the reads above, it could change the title before they
  // saw it.
  auto edited =
      run({call(4, "update_page_locally", {{"page_id", "p"}, {"params", {{"title", "Street"}}}})});
  EXPECT_NE(edited[4].find(R"("title":"Street")"), std::string::npos) << edited[4];

  // Caching p queued nothing; its later edit did, carrying the updated_at it was cached with as
  // base_updated_at.
  EXPECT_EQ(
      testing::queued_edits(home.path()),
      (std::vector<std::string>{
          R"(createPage n {"icon":"","parent_id":null,"title":"Draft","workspace_id":"w"})",
          R"(updatePage p {"base_updated_at":"2024-01-01T00:00:00+00:00","title":"Street"})"}));
}

// The outermost array counts as a level: nested(2) is [[]].
std::string nested(std::size_t levels) {
  return std::string(levels, '[') + std::string(levels, ']');
}

// Pastes the content in as text, so no deeply nested json value has to be built and dumped here.
// The ids and content are not escaped, so they must already be valid inside JSON.
std::string cache_page_text(int id, const std::string& page_id, const std::string& content) {
  return R"({"id":)" + std::to_string(id) + R"(,"cmd":"cache_page","args":{"page":{"id":")" +
         page_id + R"(","workspace_id":"w","content":)" + content + "}}}\n";
}

TEST_F(PagesE2e, ContentNestedPastTheLimitIsRefusedAndNothingIsStored) {
  // The page record is one level, so its content may take 511 more.
  const std::string at_limit = nested(511);
  // With the page record's own level these come to 512, 513 and 60,001. The first is the deepest
  // accepted; the last shows that extreme depth gets an ordinary error and does not end the
  // program.
  const std::string input = cache_page_text(1, "deep", at_limit) +
                            cache_page_text(2, "too-deep", nested(512)) +
                            cache_page_text(3, "far-too-deep", nested(60'000));
  auto result = testing::run_program({KELMO_BINARY, "--headless"}, input,
                                     testing::headless_environment(home.path()));
  ASSERT_EQ(result.exit_status, 0) << result.err;
  std::map<int, std::string> answers;
  for (const auto& line : testing::lines_of(result.out)) {
    // A line that is not JSON throws here and fails the test. Events carry no id and are passed
    // over.
    json value = json::parse(line);
    if (value.contains("id")) answers[value["id"].get<int>()] = line;
  }
  EXPECT_EQ(answers[1], R"({"id":1,"ok":[]})");
  EXPECT_EQ(answers[2],
            R"({"id":2,"err":"invalid args `page` for command `cache_page`: JSON nested deeper )"
            R"(than 512 levels"})");
  EXPECT_EQ(answers[3],
            R"({"id":3,"err":"invalid args `page` for command `cache_page`: JSON nested deeper )"
            R"(than 512 levels"})");

  auto read = run({call(1, "get_cached_page", {{"page_id", "deep"}}),
                   call(2, "get_cached_page", {{"page_id", "too-deep"}}),
                   call(3, "get_cached_page", {{"page_id", "far-too-deep"}})});
  // The content must come back with all 511 levels, not merely be accepted.
  EXPECT_EQ(json::parse(read[1])["ok"]["content"].dump(), at_limit);
  EXPECT_EQ(read[2], R"({"id":2,"err":"Query returned no rows"})");
  EXPECT_EQ(read[3], R"({"id":3,"err":"Query returned no rows"})");
}

}  // namespace
}  // namespace kelmo
