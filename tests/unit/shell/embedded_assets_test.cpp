/*
 * Checks the provider that hands out front-end files packed into the program as Brotli streams.
 * Most tests use a table packed from the fixture folder and compare what get() decodes with the
 * files on disk; others build small tables by hand, pointing at damaged, large or changing
 * streams. A table entry only points at its stream, so a test that makes its own must keep those
 * bytes alive and in place while the provider is used. The last tests check the script hashes and
 * the assets and icon of the real program context.
 */
#include "shell/embedded_assets.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "app/context.h"
#include "app/embedded_assets.h"

namespace kelmo::assets {
// Declared outside the unnamed namespace below, since a declaration in there would name a
// different function, local to this file.
const shell::AssetTable& unit_fixture();
}

namespace {

using kelmo::shell::EmbeddedAsset;
using kelmo::shell::EmbeddedAssetProvider;

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened fails the test but
// still returns an empty string, because a fatal ASSERT cannot be used in a function that returns
// a value.
std::string read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << path;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string as_text(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

TEST(EmbeddedAssets, PacksEveryFileOfTheFolderSortedAndByteExact) {
  const auto& table = kelmo::assets::unit_fixture();
  const std::string root = std::string(KELMO_SOURCE_DIR) + "/tests/unit/fixtures/frontend";
  std::map<std::string, std::string> seen;
  const EmbeddedAssetProvider assets(table);
  for (const auto& entry : table.entries) {
    auto bytes = assets.get(entry.key);
    ASSERT_TRUE(bytes) << entry.key;
    seen.emplace(std::string(entry.key), as_text(*bytes));
  }
  // A key is a slash and the path within the folder, taken literally: the percent sign, the space
  // and the non-ASCII letters are not URL-encoded.
  const std::vector<std::string> expected = {
      "/100%.txt",           "/about.html",        "/assets/a b.txt",
      "/assets/app-3f9a.js", "/assets/ünï.txt",    "/docs/index.html",
      "/index.html",         "/twemoji/1f300.svg", "/twemoji/1f300.svg.gz",
      "/version.json"};
  // Equal counts together with every expected key being found mean that nothing extra was packed.
  ASSERT_EQ(seen.size(), expected.size());
  for (const auto& key : expected) {
    ASSERT_TRUE(seen.count(key)) << key;
    EXPECT_EQ(seen[key], read(root + key)) << key;
  }
  // Strictly ascending order also rules out a repeated key, which the map above would have
  // swallowed silently.
  for (std::size_t i = 1; i < table.entries.size(); ++i) {
    EXPECT_LT(table.entries[i - 1].key, table.entries[i].key);
  }
}

TEST(EmbeddedAssets, GetIsAnExactMatchOnTheKey) {
  EmbeddedAssetProvider assets(kelmo::assets::unit_fixture());
  EXPECT_TRUE(assets.get("/about.html"));
  // No slash is added, no case is folded and "/" does not fall back to the index page. "/0" sorts
  // before the first key of the fixture and "/zzz" after its last, so lookups off both ends are
  // covered too.
  for (const char* key : {"about.html", "/about", "/About.html", "/about.html/", "/about.htm", "",
                          "/", "/zzz", "/0"}) {
    EXPECT_FALSE(assets.get(key)) << key;
  }
}

TEST(EmbeddedAssets, ACorruptOrTruncatedEntryCountsAsMissing) {
  const auto& fixture = kelmo::assets::unit_fixture();
  const EmbeddedAsset* about = kelmo::shell::find_asset(fixture, "/about.html");
  ASSERT_NE(about, nullptr);
  static const unsigned char kGarbage[] = {0xff, 0xfe, 0x00, 0x13, 0x37, 0x42, 0x99, 0x01};
  // Three of the entries reuse a valid stream and give only a wrong length, so the decoder has to
  // notice both missing input and bytes left over after the stream's end.
  const std::vector<EmbeddedAsset> entries = {
      {"/garbage", kGarbage, sizeof kGarbage},
      {"/one-byte-trailing", about->data, about->size + 1},  // followed by the next stream
      {"/truncated", about->data, about->size - 1},
      {"/zero", about->data, 0},
  };
  EmbeddedAssetProvider assets({entries, {}});
  // Asked again: a failed decode is no empty file the second time either.
  for (int pass = 0; pass < 2; ++pass) {
    for (const auto& e : entries) EXPECT_FALSE(assets.get(e.key)) << e.key;
  }
}

// Bytes that do not compress, so that their stream stays as large as they are.
std::string incompressible(std::size_t size, std::uint32_t seed) {
  // A linear congruential generator that wraps at 32 bits. The top byte is taken because the low
  // bits of such a generator repeat after short periods. From seed 1 the first state is
  // 1103527590, whose top byte is 65. The same seed gives the same bytes on every run.
  std::string bytes(size, '\0');
  for (auto& c : bytes) {
    seed = seed * 1103515245u + 12345u;
    c = static_cast<char>(seed >> 24);
  }
  return bytes;
}

std::vector<std::uint8_t> compress(const std::string& bytes) {
  std::vector<std::uint8_t> stream(BrotliEncoderMaxCompressedSize(bytes.size()));
  // Goes in as the room available and comes back as the number of bytes written, to which the
  // buffer is then cut.
  std::size_t stream_size = stream.size();
  EXPECT_TRUE(BrotliEncoderCompress(
      BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_DEFAULT_MODE, bytes.size(),
      reinterpret_cast<const std::uint8_t*>(bytes.data()), &stream_size, stream.data()));
  stream.resize(stream_size);
  return stream;
}

// A small entry is quick to get, a large or missing one never, also after it was got.
TEST(EmbeddedAssets, QuickToGetOnlyWhenSmall) {
  // The entry hands over only a stream and its length, so the data must stay large once
  // compressed; 64 KiB of zeros would shrink to a few bytes and no longer make a large entry.
  const std::string big = incompressible(64 * 1024, 12345);
  const auto stream = compress(big);
  const auto* small = kelmo::shell::find_asset(kelmo::assets::unit_fixture(), "/about.html");
  ASSERT_NE(small, nullptr);
  const std::vector<EmbeddedAsset> entries = {{"/big", stream.data(), stream.size()},
                                              {"/small", small->data, small->size}};
  EmbeddedAssetProvider assets({entries, {}});
  EXPECT_TRUE(assets.quick_to_get("/small"));
  EXPECT_FALSE(assets.quick_to_get("/missing"));
  EXPECT_FALSE(assets.quick_to_get("/big"));
  auto bytes = assets.get("/big");
  ASSERT_TRUE(bytes);
  EXPECT_EQ(as_text(*bytes), big);
  EXPECT_FALSE(assets.quick_to_get("/big"));
}

// Nothing decoded is kept: each get decodes the stream as it is then, so a stream changed
// under the provider (never so in the program, where the table is constant) is seen at once.
TEST(EmbeddedAssets, EveryGetDecodesItsEntryAfresh) {
  const std::string first = incompressible(64 * 1024, 1);
  const std::string second = incompressible(64 * 1024, 2);
  auto stream = compress(first);
  const auto second_stream = compress(second);
  // The second stream is copied over the first below. A longer one would run past the buffer, and
  // a shorter one would leave a tail of the old stream behind.
  ASSERT_EQ(stream.size(), second_stream.size());
  const std::vector<EmbeddedAsset> entries = {{"/big", stream.data(), stream.size()}};
  EmbeddedAssetProvider assets({entries, {}});
  auto bytes = assets.get("/big");
  ASSERT_TRUE(bytes);
  EXPECT_EQ(as_text(*bytes), first);
  // Written in place because the entry holds the address of this buffer; giving the vector new
  // storage would leave that pointer dangling.
  std::copy(second_stream.begin(), second_stream.end(), stream.begin());
  bytes = assets.get("/big");
  ASSERT_TRUE(bytes);
  EXPECT_EQ(as_text(*bytes), second);
  std::fill(stream.begin(), stream.end(), 0xff);  // now it does not decode: missing, not kept
  EXPECT_FALSE(assets.get("/big"));
}

// Several threads get every entry at once, and every answer is the file's exact bytes.
TEST(EmbeddedAssets, EveryThreadGetsEachFileWhole) {
  const std::string root = std::string(KELMO_SOURCE_DIR) + "/tests/unit/fixtures/frontend";
  const auto& table = kelmo::assets::unit_fixture();
  EmbeddedAssetProvider assets(table);
  std::vector<std::thread> threads;
  // Sized before the threads start and not resized later, so the reference each thread holds to
  // its own map stays valid. As no two threads share a map, they need no lock.
  std::vector<std::map<std::string, std::string>> seen(4);
  for (auto& mine : seen) {
    threads.emplace_back([&assets, &table, &mine] {
      for (int round = 0; round < 3; ++round) {
        for (const auto& entry : table.entries) {
          auto bytes = assets.get(entry.key);
          // Appending over the three rounds keeps a bad answer from any round visible: a file "ab"
          // must end up as "ababab". The marker sets a missing entry apart from an empty file.
          mine[std::string(entry.key)] += bytes ? as_text(*bytes) : "<missing>";
        }
      }
    });
  }
  // The maps may be read only after every writer has ended.
  for (auto& t : threads) t.join();
  for (const auto& mine : seen) {
    ASSERT_EQ(mine.size(), table.entries.size());
    for (const auto& [key, text] : mine) {
      const std::string file = read(root + key);
      EXPECT_EQ(text, file + file + file) << key;
    }
  }
}

TEST(EmbeddedAssets, AnEmptyTableHasNothing) {
  EmbeddedAssetProvider assets(kelmo::shell::AssetTable{});
  EXPECT_FALSE(assets.get("/index.html"));
  EXPECT_FALSE(assets.get(""));
}

TEST(EmbeddedAssets, ScriptHashesAreTheSha256OfEachModuleUnderAssets) {
  // sodium_init returns 1 when the library was already initialised, so only a negative result is a
  // failure.
  ASSERT_GE(sodium_init(), 0);
  const std::string module =
      read(std::string(KELMO_SOURCE_DIR) + "/tests/unit/fixtures/frontend/assets/app-3f9a.js");
  unsigned char digest[crypto_hash_sha256_BYTES];
  // The digest is taken over the file as it is on disk, not over its compressed stream, since a
  // browser hashes the script text it receives.
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(module.data()), module.size());
  char b64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(b64, sizeof b64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);

  const auto& hashes = kelmo::assets::unit_fixture().script_hashes;
  ASSERT_EQ(hashes.size(), 1u);
  EXPECT_EQ(hashes[0], "'sha256-" + std::string(b64) + "'");
  // One quote, the 7 characters of "sha256-", 44 of base64 for the 32-byte digest and the closing
  // quote make 53.
  EXPECT_EQ(hashes[0].size(), 53u);
}

TEST(EmbeddedAssets, TheProgramCarriesItsFrontEndAndIcon) {
  const auto context = kelmo::build_context();
  ASSERT_TRUE(context.assets);
  EXPECT_TRUE(context.assets->get("/index.html"));
  const auto version = context.assets->get("/version.json");
  ASSERT_TRUE(version);
  const auto parsed = nlohmann::json::parse(as_text(*version));
  // The version inside the packed front end must match the one in the program's configuration;
  // at() throws, and so fails the test, if the field is missing.
  EXPECT_EQ(parsed.at("version"), context.config.version);
  // Spelled out here, so this line has to change along with the package version.
  EXPECT_EQ(context.package.version.to_string(), "0.2.60");

  EXPECT_EQ(context.default_window_icon.width, 32u);
  EXPECT_EQ(context.default_window_icon.height, 32u);
  // 32 by 32 pixels at 4 bytes each make 4096. The check is fatal because the next step takes the
  // first four bytes without looking at the size.
  ASSERT_EQ(context.default_window_icon.rgba.size(), 4096u);
  // config/icons/32x32.png is one opaque blue.
  const std::vector<std::uint8_t> first(context.default_window_icon.rgba.begin(),
                                        context.default_window_icon.rgba.begin() + 4);
  EXPECT_EQ(first, (std::vector<std::uint8_t>{40, 90, 200, 255}));
}

}  // namespace
