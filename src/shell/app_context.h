// What the build produced for the shell: the configuration, the package information, the
// default window icon, the permission set and the embedded front end.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelmo::shell {

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::string pre_release, build;
  static std::optional<SemVer> parse(std::string_view text);
  std::string to_string() const;
  friend bool operator==(const SemVer&, const SemVer&) = default;
};
// Precedence order of semantic versions (build metadata ignored).
int compare(const SemVer& a, const SemVer& b);

struct WindowConfig {
  std::string label = "main";
  bool create = true;
  std::string url = "index.html";
  std::string title;
  int width = 800, height = 600;
  std::optional<int> min_width, min_height, max_width, max_height;
  bool decorations = true, resizable = true, maximizable = true, minimizable = true,
       closable = true, visible = true, focus = true, fullscreen = false, maximized = false,
       transparent = false, drag_drop_enabled = true, zoom_hotkeys_enabled = false,
       incognito = false;
};

struct UpdaterConfig {
  std::vector<std::string> endpoints;
  std::string pubkey;
};

struct Config {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string dev_url;
  std::vector<WindowConfig> windows;
  std::vector<std::string> icons;
  UpdaterConfig updater;
  nlohmann::ordered_json raw;  // the whole configuration as written
};

struct PackageInformation {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string package_name;
};

struct WindowIcon {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> rgba;
};

// The embedded front end. Implementations are read-only and safe to use from any thread.
class AssetProvider {
 public:
  virtual ~AssetProvider() = default;
  virtual std::optional<std::vector<std::uint8_t>> get(std::string_view key) const = 0;
  // Whether get(key) finds the file and costs no more than a copy or a short decode, so that the
  // main thread may answer it without handing the request to a worker.
  virtual bool quick_to_get(std::string_view) const { return false; }
};

// What the windows may call of the shell and its plugins (shell/permissions.h).
struct PermissionSet;

struct AppContext {
  Config config;
  PackageInformation package;
  WindowIcon default_window_icon;
  std::shared_ptr<const PermissionSet> permissions;
  std::shared_ptr<AssetProvider> assets;
};

}  // namespace kelmo::shell
