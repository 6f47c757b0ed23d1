/*
 * Tests how find_update reads a release document for one running version and one platform. It has
 * three outcomes, which the tests take in turn: an update with its address, signature and size, no
 * update, or an error with a fixed text. No network is used; the documents are built as strings.
 */
#include "updater/feed.h"

#include <gtest/gtest.h>

namespace kelmo::updater {
namespace {

// The entry is put in as raw JSON without quotes, so a case can pass an object, a string or
// something incomplete.
std::string document(const std::string& version, const std::string& entry) {
  return R"({"version":")" + version + R"(","notes":"n","platforms":{"linux-x86_64":)" + entry +
         "}}";
}

constexpr const char* kEntry =
    R"({"url":"https://releases.test/k-0.3.0.tar.gz","signature":"c2ln","size":1234})";

TEST(ReleaseFeed, ANewerVersionIsAnUpdateAndNoOtherIs) {
  struct Case {
    std::string version;
    bool update;
  };
  const std::vector<Case> cases = {
      {"0.2.61", true},
      {"0.3.0", true},
      {"1.0.0", true},
      {"0.2.60", false},
      {"0.2.59", false},
      {"0.1.99", false},
      {"0.2.60-beta.1", false},  // a pre-release of the
                                 // running version ranks
                                 // below it
      {"0.2.61-rc.1", true},
  };
  for (const auto& c : cases) {
    // The outer result tells whether the document could be used, the inner optional whether it
    // offers something newer. An older release is therefore a success with an empty optional.
    auto found = find_update(document(c.version, kEntry), "0.2.60", "linux-x86_64");
    ASSERT_TRUE(found) << c.version << ": " << found.error().message;
    // Has to stop the test on a mismatch, since the lines below read through the optional.
    ASSERT_EQ(found->has_value(), c.update) << c.version;
    if (c.update) {
      EXPECT_EQ((*found)->version, c.version);
      EXPECT_EQ((*found)->url, "https://releases.test/k-0.3.0.tar.gz");
      EXPECT_EQ((*found)->signature, "c2ln");
      EXPECT_EQ((*found)->size, 1234u);
    }
  }
}

// The version is compared before the platforms are looked at, so a document with no platforms at
// all is fine as long as it is not newer.
TEST(ReleaseFeed, AnOlderReleaseNeedsNoEntryForThisPlatform) {
  auto found = find_update(R"({"version":"0.1.0"})", "0.2.60", "linux-x86_64");
  ASSERT_TRUE(found) << found.error().message;
  EXPECT_FALSE(found->has_value());
}

TEST(ReleaseFeed, UnusableDocumentsAreErrors) {
  // Where an entry is at fault, the version is 0.3.0, newer than the running 0.2.60, because the
  // entry is not read otherwise. The text with 100,000 nested brackets is balanced, so its depth
  // is the reason it is refused, and it must not exhaust the stack. A size of -1 is reported just
  // like a missing one.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"<html>", "invalid release document: not a JSON object"},
      {"[1]", "invalid release document: not a JSON object"},
      {R"({"version":"9.0.0","x":)" + std::string(100'000, '[') + std::string(100'000, ']') + "}",
       "invalid release document: not a JSON object"},
      {R"({"platforms":{}})", "invalid release document: the document has no text \"version\""},
      {R"({"version":"v0.3"})", "invalid release document: version v0.3 is not x.y.z"},
      {R"({"version":"0.3.0","platforms":{"linux-aarch64":{}}})",
       "release 0.3.0 has no update for linux-x86_64"},
      {document("0.3.0", R"("x")"),
       "invalid release document: the entry of linux-x86_64 is not an object"},
      {document("0.3.0", R"({"signature":"s","size":1})"),
       "invalid release document: the entry of linux-x86_64 has no text \"url\""},
      {document("0.3.0", R"({"url":"https://h/a","size":1})"),
       "invalid release document: the entry of linux-x86_64 has no text \"signature\""},
      {document("0.3.0", R"({"url":"https://h/a","signature":"s"})"),
       "invalid release document: the entry of linux-x86_64 has no byte count \"size\""},
      {document("0.3.0", R"({"url":"https://h/a","signature":"s","size":-1})"),
       "invalid release document: the entry of linux-x86_64 has no byte count \"size\""},
      {document("0.3.0", R"({"url":"http://h/a","signature":"s","size":1})"),
       "refusing the update archive at http://h/a: its address is not https"},
  };
  for (const auto& [text, error] : cases) {
    auto found = find_update(text, "0.2.60", "linux-x86_64");
    ASSERT_FALSE(found) << text;
    // The whole message is compared, so a change of wording in find_update has to be made here
    // too.
    EXPECT_EQ(found.error().message, error) << text;
  }
}

}  // namespace
}  // namespace kelmo::updater
