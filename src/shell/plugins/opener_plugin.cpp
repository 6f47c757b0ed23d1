#include <filesystem>

#include "log/log.h"
#include "shell/opener.h"
#include "shell/permissions.h"
#include "shell/plugins/plugin_support.h"
#include "shell/plugins/plugins.h"

namespace kelmo::shell::plugins {

namespace {

constexpr std::string_view kLogTarget = "kelmo_desktop_lib::shell";

// Sends a primary-button click on a link to the system's default handler instead of the
// webview, when the page has not handled the click, the link opens a new window (target
// "_blank") or Ctrl or Shift is held, and the link is a web, mail or telephone address.
constexpr std::string_view kLinkClickScript = R"JS((function () {
  'use strict';
  if (window.top !== window || !window.__KELMO__) return;
  var invoke = window.__KELMO__.invoke;
  var external = ['http:', 'https:', 'mailto:', 'tel:'];
  function linkOf(event) {
    var path = event.composedPath ? event.composedPath() : [event.target];
    for (var i = 0; i < path.length; i++) {
      if (path[i] instanceof HTMLAnchorElement) return path[i];
    }
    return null;
  }
  window.addEventListener('click', function (event) {
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) return;
    var link = linkOf(event);
    if (!link || !link.href) return;
    if (link.target !== '_blank' && !event.ctrlKey && !event.shiftKey) return;
    if (external.indexOf(link.protocol) < 0) return;
    event.preventDefault();
    invoke('plugin:opener|open_url', { url: link.href }).catch(function (error) {
      console.warn(error);
    });
  });
})();
)JS";

// The desktop's default handler for a URL or a folder; the target is one argument of its own.
Status open_with_default_handler(const Launcher& launcher, const std::string& target) {
  return launcher.start({"xdg-open", target});
}

const Scope& opener_scope(const AppHandle& app) {
  static const Scope kNothing;
  const auto* set = app.context().permissions.get();
  if (set == nullptr) return kNothing;
  auto it = set->global_scopes.find("opener");
  return it != set->global_scopes.end() ? it->second : kNothing;
}

Result<ojson> open_url(const AppHandle& app, const Call& call, const Launcher& launcher) {
  auto url = required_arg<std::string>(call, "url");
  if (!url) return std::unexpected(url.error());
  auto with = optional_arg<std::string>(call, "with");
  if (!with) return std::unexpected(with.error());
  // The page never picks the program that opens a URL: that would let it start any program
  // on the machine with an argument of its choosing.
  if (*with) return fail("Not allowed to open url {} with {}", *url, **with);
  if (!url_in_scope(opener_scope(app), *url)) return fail("Not allowed to open url {}", *url);
  if (auto started = open_with_default_handler(launcher, *url); !started) {
    return std::unexpected(started.error());
  }
  return nullptr;
}

Result<std::vector<std::string>> reveal_paths(const Call& call) {
  auto many = optional_arg<std::vector<std::string>>(call, "paths");
  if (!many) return std::unexpected(many.error());
  if (*many && !(*many)->empty()) return std::move(**many);
  auto one = required_arg<std::string>(call, "path");
  if (!one) return std::unexpected(one.error());
  return std::vector<std::string>{std::move(*one)};
}

Result<ojson> reveal_item_in_dir(const Call& call, const Launcher& launcher) {
  auto paths = reveal_paths(call);
  if (!paths) return std::unexpected(paths.error());
  std::string uris;
  for (const auto& path : *paths) {
    std::error_code error;
    if (!std::filesystem::path(path).is_absolute() ||
        !std::filesystem::exists(std::filesystem::symlink_status(path, error))) {
      return fail("the path {} does not exist", path);
    }
    if (!uris.empty()) uris += ',';
    uris += file_uri(std::filesystem::path(path).lexically_normal().string());
  }
  // The file manager's own interface selects the items; without one, the folder of the
  // first item opens.
  auto shown = launcher.run(
      {"dbus-send", "--session", "--print-reply", "--reply-timeout=5000",
       "--dest=org.freedesktop.FileManager1", "--type=method_call", "/org/freedesktop/FileManager1",
       "org.freedesktop.FileManager1.ShowItems", "array:string:" + uris, "string:"});
  if (shown && *shown == 0) return nullptr;
  LOG_DEBUG("opener: no file manager interface, opening the folder instead");
  const auto folder = std::filesystem::path(paths->front()).lexically_normal().parent_path();
  if (auto started = open_with_default_handler(launcher, folder.string()); !started) {
    return std::unexpected(started.error());
  }
  return nullptr;
}

}  // namespace

std::string file_uri(const std::string& absolute_path) {
  std::string uri = "file://";
  for (unsigned char c : absolute_path) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~' || c == '/') {
      uri += static_cast<char>(c);
    } else {
      uri += fmt::format("%{:02X}", c);
    }
  }
  return uri;
}

Plugin opener_plugin(Launcher launcher) {
  Plugin plugin;
  plugin.name = "opener";
  // The program's own sign-in opens the provider's page without the front end's scope check.
  plugin.init = [launcher](AppHandle app) -> Status {
    app.manage(std::make_shared<UrlOpener>(UrlOpener{
        [launcher](const std::string& url) { return open_with_default_handler(launcher, url); }}));
    return {};
  };
  plugin.commands["open_url"] = [launcher](AppHandle app, Call call) {
    answer(call, open_url(app, call, launcher));
  };
  plugin.commands["reveal_item_in_dir"] = [launcher](AppHandle, Call call) {
    answer(call, reveal_item_in_dir(call, launcher));
  };
  plugin.page_scripts.emplace_back(kLinkClickScript);
  return plugin;
}

}  // namespace kelmo::shell::plugins
