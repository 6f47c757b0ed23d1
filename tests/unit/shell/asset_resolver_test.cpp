// Resolution of the webview's requests for the application's origin, over a small front-end
// folder that the build packs like the real one (tests/unit/fixtures/frontend).
#include "shell/asset_resolver.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "shell/embedded_assets.h"
#include "support/log_capture.h"
#include "support/turkish_locale.h"

namespace kelmo::assets {
const shell::AssetTable& unit_fixture();
}

namespace {

using kelmo::shell::EmbeddedAsset;
using kelmo::shell::EmbeddedAssetProvider;
using kelmo::shell::serve_app_asset;

std::string fixture_file(const std::string& relative) {
  std::ifstream in(
      std::filesystem::path(KELMO_SOURCE_DIR) / "tests/unit/fixtures/frontend" / relative,
      std::ios::binary);
  EXPECT_TRUE(in) << relative;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string header(const kelmo::shell::SchemeResponse& r, std::string_view name) {
  for (const auto& [k, v] : r.headers) {
    if (k == name) return v;
  }
  return "<none>";
}

class AssetResolution : public ::testing::Test {
 protected:
  std::vector<std::string> misses() const {
    std::vector<std::string> out;
    for (const auto& line : log_.lines()) {
      if (line.find("[DEBUG]") != std::string::npos && line.find("not found") != std::string::npos)
        out.push_back(line);
    }
    return out;
  }

  EmbeddedAssetProvider assets_{kelmo::assets::unit_fixture()};
  kelmo::testing::LogCapture log_;
};

// Only an address that names a file of the table directly is answered without a worker.
TEST_F(AssetResolution, QuickOnlyForTheFileTheAddressNames) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"kelmo-app://localhost/", true},
      {"kelmo-app://localhost/assets/app-3f9a.js?v=1", true},
      {"kelmo-app://localhost/about", false},  // found as about.html, on the second try
      {"kelmo-app://localhost/workspace/abc", false},
  };
  for (const auto& [uri, quick] : cases) {
    EXPECT_EQ(kelmo::shell::app_asset_is_quick(assets_, uri), quick) << uri;
  }
}

TEST_F(AssetResolution, AnswersEachRequestWithTheFileItResolvesTo) {
  struct Case {
    std::string uri;
    std::string file;  // fixture file whose bytes are served
    std::string content_type;
    std::size_t misses;
  };
  const std::vector<Case> cases = {
      {"kelmo-app://localhost/", "index.html", "text/html", 0},
      {"kelmo-app://localhost", "index.html", "text/html", 0},
      {"kelmo-app://localhost/index.html", "index.html", "text/html", 0},
      {"kelmo-app://localhost/assets/app-3f9a.js", "assets/app-3f9a.js", "text/javascript", 0},
      // Client-side routes: the path, the path + ".html" and the path + "/index.html" miss.
      {"kelmo-app://localhost/workspace/abc/page", "index.html", "text/html", 3},
      {"kelmo-app://localhost/workspace/abc/page/", "index.html", "text/html", 3},
      {"kelmo-app://localhost/about", "about.html", "text/html", 1},
      {"kelmo-app://localhost/docs/", "docs/index.html", "text/html", 2},
      {"kelmo-app://localhost/version.json?t=123#top", "version.json", "application/json", 0},
      {"kelmo-app://localhost/about#team", "about.html", "text/html", 1},
      {"kelmo-app://localhost/assets/a%20b.txt", "assets/a b.txt", "text/plain", 0},
      {"kelmo-app://localhost/assets/%C3%BCn%C3%AF.txt", "assets/ünï.txt", "text/plain", 0},
      {"kelmo-app://localhost/100%25.txt", "100%.txt", "text/plain", 0},
      // A NUL must not cut the path short and serve about.html.
      {"kelmo-app://localhost/about%00", "index.html", "text/html", 3},
      {std::string("kelmo-app://localhost/about\0x", 29), "index.html", "text/html", 3},
      // The twin is served as the gzip file itself, with no content encoding.
      {"kelmo-app://localhost/twemoji/1f300.svg.gz", "twemoji/1f300.svg.gz", "application/gzip", 0},
      {"kelmo-app://localhost/twemoji/1f300.svg", "twemoji/1f300.svg", "image/svg+xml", 0},
      // Another origin never reaches a file: its path counts as empty.
      {"https://example.com/about", "index.html", "text/html", 0},
      {"kelmo-app://localhost.example.com/about", "index.html", "text/html", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    log_.clear();
    const auto response = serve_app_asset(assets_, c.uri);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, fixture_file(c.file));
    EXPECT_EQ(header(response, "Content-Type"), c.content_type);
    EXPECT_EQ(header(response, "Content-Encoding"), "<none>");
    EXPECT_EQ(misses().size(), c.misses);
  }
}

TEST_F(AssetResolution, LogsTheMissesOfAClientRouteInLookupOrder) {
  serve_app_asset(assets_, "kelmo-app://localhost/settings/profile");
  const auto lines = misses();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("\"/settings/profile\""), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("\"/settings/profile.html\""), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find("\"/settings/profile/index.html\""), std::string::npos) << lines[2];
  // A line break in the address cannot start a forged record.
  log_.clear();
  serve_app_asset(assets_, "kelmo-app://localhost/x%0A[2025-01-01][00:00:00][forged][ERROR] y");
  for (const auto& line : log_.lines()) EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
}

TEST_F(AssetResolution, AnswersFiveHundredWhenEvenTheEntryPageIsMissing) {
  std::vector<EmbeddedAsset> without_entry;
  for (const auto& e : kelmo::assets::unit_fixture().entries) {
    if (e.key != "/index.html") without_entry.push_back(e);
  }
  EmbeddedAssetProvider assets({without_entry, {}});

  const auto response = serve_app_asset(assets, "kelmo-app://localhost/some/route");
  EXPECT_EQ(response.status, 500);
  EXPECT_EQ(header(response, "Content-Type"), "text/plain");
  EXPECT_EQ(response.body, "asset not found: index.html");
  bool logged_error = false;
  for (const auto& line : log_.lines())
    logged_error |= line.find("[ERROR] assets:") != std::string::npos;
  EXPECT_TRUE(logged_error);
  // Files that exist are still served.
  EXPECT_EQ(serve_app_asset(assets, "kelmo-app://localhost/about").status, 200);
}

// The extension decides the type in any case, in any locale: under tr_TR <cctype> would not
// take "GIF" for "gif".
TEST(ContentTypes, FollowTheExtensionInAnyCaseAndAnyLocale) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/img/logo.gif", "image/gif"},
      {"/img/LOGO.GIF", "image/gif"},
      {"/favicon.ICO", "image/vnd.microsoft.icon"},
      {"/app.WebManifest", "application/manifest+json"},
      {"/Index.HTML", "text/html"},
      {"/wasm/MAIN.WASM", "application/wasm"},
      {"/fonts/f.WOFF2", "font/woff2"},
      {"/a.gIf.txt", "text/plain"},
      {"/GIF", "application/octet-stream"},
      {"/dir.gif/file", "application/octet-stream"},
      {"/a.g\xc4\xb1" "f", "application/octet-stream"},  // a dotless i is not an i
  };
  auto check = [&cases](const char* where) {
    for (const auto& [key, type] : cases) {
      EXPECT_EQ(kelmo::shell::content_type_for(key), type) << where << ": " << key;
    }
  };
  check("C locale");
  kelmo::testing::TurkishLocale turkish;
  if (!turkish.active()) GTEST_SKIP() << kelmo::testing::TurkishLocale::kMissing;
  check("tr_TR.UTF-8");
}

TEST(AppOrigin, IsExactlyTheSchemeAndHost) {
  EXPECT_TRUE(kelmo::shell::is_app_origin_uri("kelmo-app://localhost"));
  EXPECT_TRUE(kelmo::shell::is_app_origin_uri("kelmo-app://localhost/a?b"));
  EXPECT_TRUE(kelmo::shell::is_app_origin_uri("kelmo-app://localhost#x"));
  EXPECT_FALSE(kelmo::shell::is_app_origin_uri("kelmo-app://localhost:8080/"));
  EXPECT_FALSE(kelmo::shell::is_app_origin_uri("kelmo-app://localhost.evil/"));
  EXPECT_FALSE(kelmo::shell::is_app_origin_uri("kelmo-app://other/"));
  EXPECT_FALSE(kelmo::shell::is_app_origin_uri("https://localhost/"));
  EXPECT_EQ(kelmo::shell::app_url("index.html"), "kelmo-app://localhost/index.html");
}

}  // namespace
