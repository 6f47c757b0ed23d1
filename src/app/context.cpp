/*
 * Turns the embedded app.json into a typed configuration and joins it with the icon, the
 * permission set and the asset table into the context that the shell is built from. parse_config
 * hands a bad document back as an error value; build_context turns that into an exception, which
 * the start-up thread catches and keeps as text.
 */
#include "app/context.h"

#include <stdexcept>

#include "app/embedded_assets.h"
#include "app/embedded_config.h"

namespace kelmo {

namespace {

// An absent key or a null leaves `out` as it was. A value of the wrong type throws, and
// parse_config catches it.
template <class T>
void read_if(const nlohmann::ordered_json& object, const char* key, T& out) {
  if (auto it = object.find(key); it != object.end() && !it->is_null()) out = it->get<T>();
}

// Overload resolution prefers this form for optional fields, so T is the inner type and the JSON
// is read as a plain value before it is wrapped.
template <class T>
void read_if(const nlohmann::ordered_json& object, const char* key, std::optional<T>& out) {
  if (auto it = object.find(key); it != object.end() && !it->is_null()) out = it->get<T>();
}

shell::WindowConfig parse_window(const nlohmann::ordered_json& w) {
  shell::WindowConfig c;
  read_if(w, "label", c.label);
  read_if(w, "create", c.create);
  read_if(w, "url", c.url);
  read_if(w, "title", c.title);
  read_if(w, "width", c.width);
  read_if(w, "height", c.height);
  read_if(w, "minWidth", c.min_width);
  read_if(w, "minHeight", c.min_height);
  read_if(w, "maxWidth", c.max_width);
  read_if(w, "maxHeight", c.max_height);
  read_if(w, "decorations", c.decorations);
  read_if(w, "resizable", c.resizable);
  read_if(w, "maximizable", c.maximizable);
  read_if(w, "minimizable", c.minimizable);
  read_if(w, "closable", c.closable);
  read_if(w, "visible", c.visible);
  read_if(w, "focus", c.focus);
  read_if(w, "fullscreen", c.fullscreen);
  read_if(w, "maximized", c.maximized);
  read_if(w, "transparent", c.transparent);
  read_if(w, "dragDropEnabled", c.drag_drop_enabled);
  read_if(w, "zoomHotkeysEnabled", c.zoom_hotkeys_enabled);
  read_if(w, "incognito", c.incognito);
  return c;
}

}  // namespace

Result<shell::Config> parse_config(std::string_view text) {
  auto raw = nlohmann::ordered_json::parse(text, nullptr, false);
  if (raw.is_discarded() || !raw.is_object()) return fail("configuration is not a JSON object");
  // A required key missing from at() and a wrong type in get() both end in the catch below, so no
  // half-filled configuration gets out.
  try {
    shell::Config c;
    c.product_name = raw.at("productName").get<std::string>();
    c.version = raw.at("version").get<std::string>();
    c.identifier = raw.at("identifier").get<std::string>();
    // "build" itself must be present, while "devUrl" inside it may be missing.
    read_if(raw.at("build"), "devUrl", c.dev_url);
    for (const auto& w : raw.at("app").at("windows")) c.windows.push_back(parse_window(w));
    read_if(raw.at("bundle"), "icon", c.icons);
    const auto& updater = raw.at("plugins").at("updater");
    c.updater.endpoints = updater.at("endpoints").get<std::vector<std::string>>();
    c.updater.pubkey = updater.at("pubkey").get<std::string>();
    // This comes last: `updater` refers into `raw`, and the move empties it.
    c.raw = std::move(raw);
    return c;
  } catch (const nlohmann::json::exception& e) {
    return fail("configuration: {}", e.what());
  }
}

shell::AppContext build_context(const shell::AssetTable& assets) {
  auto config = parse_config(config::embedded_file("app.json"));
  if (!config) throw std::runtime_error(config.error().message);
  auto version = shell::SemVer::parse(config->version);
  if (!version) throw std::runtime_error("configuration: version is not a semantic version");

  shell::AppContext context;
  // The name is read here, before the next statement moves the configuration away.
  context.package = shell::PackageInformation{config->product_name, *version, "Kelmo",
                                              "Kelmo Desktop App", "kelmo-desktop"};
  context.config = std::move(*config);
  const auto icon = assets::default_window_icon();
  context.default_window_icon =
      shell::WindowIcon{icon.width, icon.height, {icon.rgba.begin(), icon.rgba.end()}};
  context.permissions =
      std::make_shared<const shell::PermissionSet>(config::embedded_permission_set());
  context.assets = std::make_shared<shell::EmbeddedAssetProvider>(assets);
  return context;
}

shell::AppContext build_context() { return build_context(assets::frontend()); }

}  // namespace kelmo
