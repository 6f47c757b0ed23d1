// The command bridge inside one webview: requests arrive on a reply-capable script message
// handler and become calls, which the bridge pool runs (a quick command runs at once, on the
// main thread); each is answered on the main thread.
#pragma once

#include <webkit2/webkit2.h>

#include <string>

#include "shell/app.h"

namespace kelmo::shell::gtk {

struct BridgeEndpoint {
  AppHandle app;
  std::string key;    // the secret that the injected bridge script sends with every request
  std::string label;  // the window's label
  WebKitWebView* view = nullptr;
};

// Registers the message handler and injects the bridge script and the plugins' page scripts
// into the top frame of pages on the application's origin. `endpoint` must outlive the view.
void attach_bridge(WebKitUserContentManager* manager, BridgeEndpoint* endpoint);

// "scheme://host[:port]" of an address, or the address itself when it has no authority.
std::string uri_origin(std::string_view uri);

}  // namespace kelmo::shell::gtk
