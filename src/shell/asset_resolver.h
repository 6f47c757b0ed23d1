// How a request of the webview for the application's own origin is answered from the embedded
// front end: the address is cut at its query or fragment, percent-decoded, and looked up as a
// file, as a page without its ".html", as a folder's index, and finally as the entry page, so
// that any client-side route of the front end loads the entry page.
//
// Needs no window system, so that it is tested without a display.
#pragma once

#include <string>
#include <string_view>

#include "shell/app.h"
#include "shell/app_context.h"

namespace kelmo::shell {

// The scheme and origin that the webview loads the front end from.
inline constexpr std::string_view kAppScheme = "kelmo-app";
inline constexpr std::string_view kAppOrigin = "kelmo-app://localhost";

// Whether `uri` is on exactly the application's origin: the origin followed by "/", "?", "#"
// or nothing ("kelmo-app://localhost.example/" is not).
bool is_app_origin_uri(std::string_view uri);

// The address of `path` (such as the configured "index.html") on the application's origin.
std::string app_url(std::string_view path);

// The content type served for a file, chosen by its extension.
std::string_view content_type_for(std::string_view key);

// Answers one request for `uri`: 200 with the file's bytes and content type, or 500 text/plain
// when not even the entry page can be found.
SchemeResponse serve_app_asset(const AssetProvider& assets, std::string_view uri);

// Whether serve_app_asset answers `uri` with its first choice, the file the address names, and
// that file is quick to get (AssetProvider::quick_to_get).
bool app_asset_is_quick(const AssetProvider& assets, std::string_view uri);

}  // namespace kelmo::shell
