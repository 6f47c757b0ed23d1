// Opening a URL in the user's default browser, for the program's own work (the browser
// sign-in). The external opener plugin provides it when the application is built; code that
// holds the application handle reaches it through the registry of managed states.
#pragma once

#include <functional>
#include <string>

#include "shell/app.h"
#include "support/result.h"

namespace kelmo::shell {

struct UrlOpener {
  // Starts the default browser on the URL and returns without waiting for it; fails only when
  // the browser cannot be started, with the opener's error text.
  std::function<Status(const std::string& url)> open;
};

// Opens `url` through the registered opener; fails when no opener plugin is registered.
Status open_in_browser(const AppHandle& app, const std::string& url);

}  // namespace kelmo::shell
