/*
 * Tests the two transfers of the updater over a loopback https server: fetching the release
 * document into memory and writing the archive to a file while reporting each piece. A Feed joins
 * the server with options that trust its certificate, and route() picks the reply by path, so each
 * test chooses a behaviour by the address it asks for. The failure cases cover certificates,
 * redirects, server errors, time limits and size limits.
 */
#include "updater/download.h"

#include <gtest/gtest.h>

#include "support/http_server.h"
#include "support/program.h"
#include "support/temp_dir.h"
#include "support/test_certificates.h"
#include "updater/feed.h"

namespace kelmo::updater {
namespace {

using namespace std::chrono_literals;
using testing::HttpReply;
using testing::HttpServer;

// An https server with the throw-away certificate, and the options that trust it.
struct Feed {
  HttpServer server;
  // The time limit and the authority file that vouches for the server's certificate. A case that
  // leaves the file empty shows the connection being refused.
  RequestOptions trusting{10s, testing::test_certificates().authority};
  explicit Feed(HttpServer::Handler handler)
      : server(std::move(handler), testing::test_certificates().server) {}
  std::string url(const std::string& path) const { return server.base() + path; }
};

// Paths not named here, /endless among them, get a body that never ends, so a caller without a
// size limit would read until its time runs out.
HttpReply route(const std::string& target) {
  if (target == "/latest.json") return testing::http_reply(200, R"({"version":"1.0.0"})");
  if (target == "/archive") return testing::http_reply(200, std::string(100000, 'a'));
  if (target == "/down") return testing::http_reply(500, "no");
  if (target == "/to-http") return testing::http_reply(302, "", "http://127.0.0.1:9/latest.json");
  // A redirect without scheme or host stays on the same https server and is followed, unlike the
  // one to http above.
  if (target == "/to-archive") return testing::http_reply(302, "", "/archive");
  HttpReply endless;
  endless.kind = HttpReply::Body::Endless;
  return endless;
}

TEST(ReleaseDocument, IsFetchedOverVerifiedHttpsOnly) {
  Feed feed(route);
  auto document = fetch_release_document(feed.url("/latest.json"), feed.trusting);
  ASSERT_TRUE(document) << document.error().message;
  EXPECT_EQ(*document, R"({"version":"1.0.0"})");

  struct Case {
    const char* what;
    std::string url;
    RequestOptions options;
    std::string error_start;
  };
  // The cases differ in the address or in the trusted authority. The endless document shows that
  // the limit of 1048576 bytes, 1 MiB, is enforced on what arrives.
  const std::vector<Case> cases = {
      {"an authority the client does not know", feed.url("/latest.json"), RequestOptions{10s, ""},
       "SSL certificate problem"},
      {"a server error", feed.url("/down"), feed.trusting,
       feed.url("/down") + " answered 500 Internal Server Error"},
      {"a redirect to http", feed.url("/to-http"), feed.trusting,
       "refusing the redirect to http://127.0.0.1:9/latest.json: only https is allowed"},
      {"an http address", "http://127.0.0.1:9/latest.json", feed.trusting,
       "unsupported URL scheme: http"},
      {"a document that never ends", feed.url("/endless"), feed.trusting,
       "the release document at " + feed.url("/endless") + " is longer than 1048576 bytes"},
  };
  for (const auto& c : cases) {
    auto fetched = fetch_release_document(c.url, c.options);
    ASSERT_FALSE(fetched) << c.what;
    EXPECT_TRUE(fetched.error().message.starts_with(c.error_start))
        << c.what << ": " << fetched.error().message;
  }
}

// The limit of 300 milliseconds keeps the test short, and the server accepts the request but sends
// nothing, so only the client's own limit can end the call.
TEST(ReleaseDocument, AServerThatNeverAnswersEndsAtTheTimeLimit) {
  HttpServer server(
      [](const std::string&) {
        HttpReply reply;
        reply.never_answer = true;
        return reply;
      },
      testing::test_certificates().server);
  auto fetched =
      fetch_release_document(server.base() + "/latest.json",
                             RequestOptions{300ms, testing::test_certificates().authority});
  ASSERT_FALSE(fetched);
  EXPECT_NE(fetched.error().message.find("timed out"), std::string::npos)
      << fetched.error().message;
}

// Sums up what the progress callback was told; announced keeps the total given with the last
// piece.
struct Pieces {
  std::uint64_t bytes = 0;
  std::size_t count = 0;
  std::optional<std::uint64_t> announced;
};

TEST(UpdateArchive, IsWrittenWholeAndEveryPieceReported) {
  Feed feed(route);
  testing::TempDir dir;
  // Both rounds write to the same file, so the second also shows that an existing file is
  // replaced: appended bytes would make it 200000 long. The limit equals the archive's size, so a
  // download of exactly that many bytes is allowed.
  for (const char* path : {"/archive", "/to-archive"}) {
    Pieces pieces;
    Status done = download_archive(feed.url(path), dir / "a.tar.gz", 100000, feed.trusting,
                                   [&](std::uint64_t length, std::optional<std::uint64_t> total) {
                                     pieces.bytes += length;
                                     ++pieces.count;
                                     pieces.announced = total;
                                   });
    ASSERT_TRUE(done) << path << ": " << done.error().message;
    EXPECT_EQ(testing::read_file(dir / "a.tar.gz"), std::string(100000, 'a')) << path;
    EXPECT_EQ(pieces.bytes, 100000u) << path;
    EXPECT_GT(pieces.count, 1u) << path;
    EXPECT_EQ(pieces.announced, 100000u) << path;
  }
}

TEST(UpdateArchive, ARedirectToHttpIsRefusedWithItsAddress) {
  Feed feed(route);
  testing::TempDir dir;
  // Stays 0 if the redirect is refused before any body byte is passed on.
  std::uint64_t reported = 0;
  Status done = download_archive(
      feed.url("/to-http"), dir / "a.tar.gz", 100000, feed.trusting,
      [&](std::uint64_t length, std::optional<std::uint64_t>) { reported += length; });
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message,
            "refusing the redirect to http://127.0.0.1:9/latest.json: only https is allowed");
  EXPECT_EQ(reported, 0u);
}

// The limit is kept in two ways. A length announced above it, 100000 against 99999, is refused
// outright, while the endless body is counted as it arrives and stopped at 50000.
TEST(UpdateArchive, NeverTakesMoreThanTheReleaseAnnounced) {
  Feed feed(route);
  testing::TempDir dir;
  struct Case {
    const char* path;
    std::uint64_t max_bytes;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"/archive", 99999,
       "the server announces 100000 bytes for the update archive, the release 99999"},
      {"/endless", 50000, "the update archive is longer than the 50000 bytes announced"},
  };
  for (const auto& c : cases) {
    std::uint64_t reported = 0;
    Status done = download_archive(
        feed.url(c.path), dir / "a.tar.gz", c.max_bytes, feed.trusting,
        [&](std::uint64_t length, std::optional<std::uint64_t>) { reported += length; });
    ASSERT_FALSE(done) << c.path;
    EXPECT_EQ(done.error().message, c.error) << c.path;
    // This form of file_size throws when there is no file, so the test also needs the target to
    // exist after a refusal. Neither the file nor the reported bytes may pass the limit, even by
    // part of a piece.
    EXPECT_LE(std::filesystem::file_size(dir / "a.tar.gz"), c.max_bytes) << c.path;
    EXPECT_LE(reported, c.max_bytes) << c.path;
  }
}

}  // namespace
}  // namespace kelmo::updater
