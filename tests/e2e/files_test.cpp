// The file cache seen from outside: files stored through the headless program's commands are
// loaded back through its kelmo-local scheme, as the webview loads them, in a later run.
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

// Stores a file and a pending upload in one run of the program, then fetches both in a second run
// over the same home directory, so what is served must have come from disk. Answers stay as raw
// text under their ids, so key order and spacing are compared too. An id that got no answer reads
// as an empty string and fails its comparison.
struct FilesE2e : ::testing::Test {
  testing::TempDir home;

  // Runs the program once with these lines (answered in any order) and answers the answer
  // lines by id, as written.
  std::map<int, std::string> run(const std::vector<json>& requests) {
    std::vector<std::string> lines;
    for (const auto& request : requests) lines.push_back(request.dump());
    return testing::run_headless_lines(KELMO_BINARY, home.path(), lines);
  }
};

json call(int id, const char* name, json args) {
  return {{"id", id}, {"cmd", name}, {"args", std::move(args)}};
}

// The doubled braces make `scheme` an object; a single pair would become a two-element array.
// Method and headers are left out, so the program must accept a request without them.
json load(int id, const std::string& uri) { return {{"id", id}, {"scheme", {{"uri", uri}}}}; }

TEST_F(FilesE2e, StoredFilesAndUploadsAreServedThroughTheScheme) {
  auto stored = run({
      call(1, "cache_file_data",
           {{"file_id", "f1"},
            {"data_base64", "aGVsbG8="},
            {"filename", "Photo.JPG"},
            {"content_type", "image/jpeg"},
            {"server_url", "https://files.example/f1"}}),
      call(2, "save_pending_upload",
           {{"temp_id", "t1"},
            {"data_base64", "cG5n"},
            {"filename", "a.png"},
            {"content_type", "image/png"}}),
  });
  EXPECT_EQ(stored[1], R"({"id":1,"ok":null})");
  EXPECT_EQ(stored[2], R"({"id":2,"ok":null})");

  // f1 is asked for as f1.jpg: its id plus the extension of Photo.JPG in lower case. t1 is asked
  // for by its bare id, through the https form of the address.
  auto loaded = run({
      load(1, "kelmo-local://localhost/f1.jpg"),
      {{"id", 2},
       {"scheme",
        {{"uri", "https://kelmo-local.localhost/t1?x=1"},
         {"method", "GET"},
         {"headers", {{"Range", "bytes=0-0"}}}}}},
      load(3, "kelmo-local://elsewhere/f1.jpg"),
      load(4, "kelmo-app://localhost/"),
      {{"id", 5}, {"scheme", {{"uri", 5}}}},
      call(6, "list_cached_file_urls", json::object()),
  });
  EXPECT_EQ(loaded[1], R"({"id":1,"status":200,"headers":{"Content-Type":"image/jpeg",)"
                       R"("Access-Control-Allow-Origin":"*"},"body":"aGVsbG8="})");
  // The Range header asks for one byte, yet the whole body comes with status 200, and the query
  // ?x=1 does not hinder the match.
  EXPECT_EQ(loaded[2], R"({"id":2,"status":200,"headers":{"Content-Type":"image/png",)"
                       R"("Access-Control-Allow-Origin":"*"},"body":"cG5n"})");
  EXPECT_EQ(
      loaded[3],
      R"({"id":3,"status":404,"headers":{"Content-Type":"text/plain"},"body":"bm90IGZvdW5k"})");
  EXPECT_TRUE(
      loaded[4].starts_with(R"({"id":4,"status":200,"headers":{"Content-Type":"text/html"})"))
      << loaded[4];
  EXPECT_EQ(loaded[5], R"({"id":5,"err":"malformed request: \"scheme.uri\" must be a string"})");
  // t1 is absent: it was saved without a server_url.
  EXPECT_EQ(loaded[6], R"({"id":6,"ok":[{"server_url":"https://files.example/f1",)"
                       R"("local_url":"kelmo-local://localhost/f1.jpg"}]})");
}

}  // namespace
}  // namespace kelmo
