/*
 * Looks the opener up at each call; one holding no function counts as unregistered.
 */
#include "shell/opener.h"

namespace kelmo::shell {

Status open_in_browser(const AppHandle& app, const std::string& url) {
  auto opener = app.try_state<UrlOpener>();
  if (!opener || !opener->open) return fail("no external opener is registered");
  return opener->open(url);
}

}  // namespace kelmo::shell
