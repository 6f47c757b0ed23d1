// The path module: the application's folders as the path resolver names them, and lexical
// operations on POSIX paths. Nothing here touches the file system.
#include <filesystem>

#include "shell/plugins/core_plugins.h"
#include "shell/plugins/plugin_support.h"

namespace kelmo::shell::plugins {

namespace {

namespace fs = std::filesystem;

// The front end's numbering of base directories; only the resolver's folders exist here.
enum BaseDirectory : unsigned {
  kAppConfig = 13,
  kAppData = 14,
  kAppLocalData = 15,
  kAppCache = 16,
  kAppLog = 17,
  kHome = 21,
};

Result<fs::path> base_directory(const PathResolver& paths, unsigned directory) {
  switch (directory) {
    case kAppConfig:
      return paths.app_config_dir();
    case kAppData:
      return paths.app_data_dir();
    case kAppLocalData:
      return paths.app_local_data_dir();
    case kAppCache:
      return paths.app_cache_dir();
    case kAppLog:
      return paths.app_log_dir();
    case kHome:
      return paths.home_dir();
    default:
      return fail("the base directory {} is not supported on this platform", directory);
  }
}

// "a//b/./c/../" gives "a/b"; ".." at the root stays at the root; an empty path gives ".".
std::string normalized(const fs::path& path) {
  // lexically_normal keeps a trailing slash, so the example above is still "a/b/" here and the
  // loop takes the slash off. The loop stops at one character, which leaves the root "/" whole.
  std::string text = path.lexically_normal().string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text.empty() ? "." : text;
}

// For "/a/b/" a standard path gives an empty filename and the parent "/a/b"; trimmed first, it
// gives "b" and "/a", which dirname, basename and extname rely on. The root stays "/".
fs::path without_trailing_slashes(std::string text) {
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return fs::path(text);
}

using PathCommand = std::function<Result<ojson>(const AppHandle&, const Call&)>;

// Adapts a function that returns its result to a plugin command: answer sends back the value or
// the error, so the functions wrapped here never touch the responder.
PluginCommand command(PathCommand run) {
  return [run = std::move(run)](AppHandle app, Call call) { answer(call, run(app, call)); };
}

Result<ojson> resolve_directory(const AppHandle& app, const Call& call) {
  auto directory = required_arg<unsigned>(call, "directory");
  if (!directory) return std::unexpected(directory.error());
  auto relative = optional_arg<std::string>(call, "path");
  if (!relative) return std::unexpected(relative.error());
  auto base = base_directory(app.paths(), *directory);
  if (!base) return std::unexpected(base.error());
  // Answered before the join below, because appending an empty path adds a slash: "/d" would come
  // back as "/d/".
  if (!*relative || (*relative)->empty()) return ojson(base->string());
  // The path operator drops its left side when the right one is absolute, so "/x" would replace
  // the base folder instead of landing below it.
  if (fs::path(**relative).is_absolute()) return fail("the path {} is not relative", **relative);
  return ojson((*base / **relative).string());
}

// With `resolve` set, "/a", "b", "/c", "d" gives "/c/d", and a result that is still relative is
// put below the current folder. When there are no parts, or only empty ones, join answers "." and
// resolve answers the current folder.
Result<ojson> join(const Call& call, bool resolve) {
  auto parts = required_arg<std::vector<std::string>>(call, "paths");
  if (!parts) return std::unexpected(parts.error());
  fs::path joined;
  for (const auto& part : *parts) {
    if (part.empty()) continue;
    // Joining keeps every part below the one before; resolving starts over at an absolute one.
    if (resolve || !fs::path(part).is_absolute()) {
      joined /= part;
    } else {
      joined /= fs::path(part).relative_path();
    }
  }
  if (resolve && !joined.is_absolute()) {
    std::error_code error;
    // With the error_code form, a current folder that was deleted gives an error reply instead of
    // an exception.
    auto cwd = fs::current_path(error);
    if (error) return fail("the current folder is unknown: {}", error.message());
    joined = cwd / joined;
  }
  return ojson(normalized(joined));
}

}  // namespace

Plugin path_plugin() {
  Plugin plugin;
  plugin.name = "path";
  plugin.commands["resolve_directory"] = command(resolve_directory);
  plugin.commands["join"] =
      command([](const AppHandle&, const Call& call) { return join(call, false); });
  plugin.commands["resolve"] =
      command([](const AppHandle&, const Call& call) { return join(call, true); });
  plugin.commands["normalize"] = command([](const AppHandle&, const Call& call) -> Result<ojson> {
    auto path = required_arg<std::string>(call, "path");
    if (!path) return std::unexpected(path.error());
    return ojson(normalized(*path));
  });
  plugin.commands["is_absolute"] = command([](const AppHandle&, const Call& call) -> Result<ojson> {
    auto path = required_arg<std::string>(call, "path");
    if (!path) return std::unexpected(path.error());
    return ojson(fs::path(*path).is_absolute());
  });
  plugin.commands["dirname"] = command([](const AppHandle&, const Call& call) -> Result<ojson> {
    auto path = required_arg<std::string>(call, "path");
    if (!path) return std::unexpected(path.error());
    const auto trimmed = without_trailing_slashes(*path);
    // "/" and "" have no relative part and "a" has no parent, so all three are refused; "/a" gives
    // "/" and "a/b/" gives "a".
    if (!trimmed.has_relative_path() || !trimmed.has_parent_path()) {
      return fail("the path {} has no parent folder", *path);
    }
    return ojson(trimmed.parent_path().string());
  });
  plugin.commands["basename"] = command([](const AppHandle&, const Call& call) -> Result<ojson> {
    auto path = required_arg<std::string>(call, "path");
    if (!path) return std::unexpected(path.error());
    auto ext = optional_arg<std::string>(call, "ext");
    if (!ext) return std::unexpected(ext.error());
    std::string name = without_trailing_slashes(*path).filename().string();
    if (name.empty() || name == "/") return fail("the path {} has no base name", *path);
    // The suffix is compared as plain text, dot included: "a.txt" becomes "a" with ".txt" but "a."
    // with "txt". The name must be longer than the suffix, so ".txt" with ".txt" stays whole
    // rather than becoming empty.
    if (*ext && !(*ext)->empty() && name.size() > (*ext)->size() && name.ends_with(**ext)) {
      name.resize(name.size() - (*ext)->size());
    }
    return ojson(name);
  });
  plugin.commands["extname"] = command([](const AppHandle&, const Call& call) -> Result<ojson> {
    auto path = required_arg<std::string>(call, "path");
    if (!path) return std::unexpected(path.error());
    std::string extension = without_trailing_slashes(*path).extension().string();
    // The dot is still in front here: "a.tar.gz" gives ".gz" and answers "gz". Size 0 covers "a"
    // and ".profile", whose leading dot starts no extension; size 1 covers "a.".
    if (extension.size() <= 1) return fail("the path {} has no extension", *path);
    return ojson(extension.substr(1));
  });
  return plugin;
}

}  // namespace kelmo::shell::plugins
