/*
 * Answers page requests from the embedded front end. An address is reduced to a file name, turned
 * into a table key and looked up, with fallbacks that end at the entry page. The quick check and
 * the serving derive the name and key the same way, so both ask the provider about the same first
 * key. No state is kept between requests.
 */
#include "shell/asset_resolver.h"

#include <array>

#include "log/log.h"
#include "support/ascii.h"
#include "support/percent_decode.h"

namespace kelmo::shell {

namespace {

constexpr std::string_view kLogTarget = "kelmo_desktop_lib::shell";
constexpr std::string_view kEntryPage = "index.html";

struct ContentType {
  std::string_view extension;
  std::string_view type;
};

constexpr std::array kContentTypes{
    ContentType{"html", "text/html"},
    ContentType{"htm", "text/html"},
    ContentType{"js", "text/javascript"},
    ContentType{"mjs", "text/javascript"},
    ContentType{"css", "text/css"},
    ContentType{"json", "application/json"},
    ContentType{"map", "application/json"},
    ContentType{"webmanifest", "application/manifest+json"},
    ContentType{"txt", "text/plain"},
    ContentType{"xml", "application/xml"},
    ContentType{"svg", "image/svg+xml"},
    ContentType{"png", "image/png"},
    ContentType{"jpg", "image/jpeg"},
    ContentType{"jpeg", "image/jpeg"},
    ContentType{"gif", "image/gif"},
    ContentType{"webp", "image/webp"},
    ContentType{"avif", "image/avif"},
    ContentType{"ico", "image/vnd.microsoft.icon"},
    ContentType{"ttf", "font/ttf"},
    ContentType{"otf", "font/otf"},
    ContentType{"woff", "font/woff"},
    ContentType{"woff2", "font/woff2"},
    ContentType{"wasm", "application/wasm"},
    ContentType{"mp3", "audio/mpeg"},
    ContentType{"wav", "audio/wav"},
    ContentType{"mp4", "video/mp4"},
    ContentType{"webm", "video/webm"},
    ContentType{"pdf", "application/pdf"},
    ContentType{"gz", "application/gzip"},
    ContentType{"br", "application/x-brotli"},
};

// The part of the address after the origin, before any query or fragment; empty for an
// address on another origin.
std::string_view request_path(std::string_view uri) {
  // Cut before decoding, so an encoded "%3F" or "%23" stays part of the file name.
  uri = uri.substr(0, uri.find_first_of("?#"));
  if (!is_app_origin_uri(uri)) return {};
  return uri.substr(kAppOrigin.size());
}

// Keys start with "/", so "app.js" becomes "/app.js"; a path that has the slash is kept as it is.
std::string table_key(std::string_view path) {
  if (path.starts_with('/')) return std::string(path);
  std::string key = "/";
  key += path;
  return key;
}

}  // namespace

bool is_app_origin_uri(std::string_view uri) {
  if (!uri.starts_with(kAppOrigin)) return false;
  const auto rest = uri.substr(kAppOrigin.size());
  // The origin must end at a boundary; otherwise a longer host that starts with the same text
  // would pass as the application's own.
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

// Leading slashes are dropped so that exactly one follows the origin: "index.html" and
// "/index.html" give the same address, and an empty path gives the origin with "/".
std::string app_url(std::string_view path) {
  while (path.starts_with('/')) path.remove_prefix(1);
  return fmt::format("{}/{}", kAppOrigin, path);
}

std::string_view content_type_for(std::string_view key) {
  const auto slash = key.rfind('/');
  // Looks at the last path segment alone, so a dot in a directory name does not count:
  // "/v1.2/readme" has no extension and gets the default type, while "/app.min.js" is matched on
  // "js".
  const auto name = slash == std::string_view::npos ? key : key.substr(slash + 1);
  const auto dot = name.rfind('.');
  if (dot != std::string_view::npos) {
    const auto extension = name.substr(dot + 1);
    for (const auto& entry : kContentTypes) {
      if (ascii::equals_ignoring_case(entry.extension, extension)) return entry.type;
    }
  }
  return "application/octet-stream";
}

namespace {

// The file an address names, without its leading "/"; the entry page for the origin itself.
std::string named_file(std::string_view uri) {
  std::string_view raw_path = request_path(uri);
  // Makes "/docs/" and "/docs" name the same file, and turns "/" into the empty path that becomes
  // the entry page below. An address on another origin also arrives here empty.
  if (raw_path.ends_with('/')) raw_path.remove_suffix(1);
  std::string path = percent_decode(raw_path);
  if (path.empty()) {
    path = kEntryPage;
  } else if (path.starts_with('/')) {
    path.erase(0, 1);
  }
  return path;
}

}  // namespace

// Asks about the exact name alone. A request that would be answered by one of the fallbacks in
// serve_app_asset is therefore not reported as quick on their account.
bool app_asset_is_quick(const AssetProvider& assets, std::string_view uri) {
  return assets.quick_to_get(table_key(named_file(uri)));
}

SchemeResponse serve_app_asset(const AssetProvider& assets, std::string_view uri) {
  const std::string path = named_file(uri);

  // For "/docs" the keys tried are "/docs", "/docs.html", "/docs/index.html" and "/index.html", in
  // that order. An unknown path thus gets the entry page with status 200, not a 404.
  const std::array<std::string, 4> candidates{path, path + ".html", path + "/index.html",
                                              std::string(kEntryPage)};
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const std::string key = table_key(candidates[i]);
    if (auto bytes = assets.get(key)) {
      SchemeResponse response;
      response.status = 200;
      // The type follows the key that was found, not the address: "/docs" answered by "/docs.html"
      // is sent as text/html.
      response.headers.emplace_back("Content-Type", std::string(content_type_for(key)));
      response.body.assign(bytes->begin(), bytes->end());
      return response;
    }
    if (i + 1 < candidates.size()) {
      // Quoted with escapes: the path comes from the page and may hold control characters.
      LOG_DEBUG("assets: asset {:?} not found; trying {:?}", key, table_key(candidates[i + 1]));
    }
  }
  // Reached when even the entry page is absent from the provider, so the error names that page
  // rather than the requested path.
  const std::string error = fmt::format("asset not found: {}", kEntryPage);
  LOG_ERROR("assets: {}", error);
  return SchemeResponse{500, {{"Content-Type", "text/plain"}}, error};
}

}  // namespace kelmo::shell
