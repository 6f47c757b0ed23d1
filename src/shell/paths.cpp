/*
 * Computes the program's folders from environment variables, with the home folder as the shared
 * fallback, and creates folders on request. The folder methods take their base from xdg_dir, which
 * turns to home_dir only when its variable is unusable, so an unknown home does no harm while that
 * variable is set. Resolving a path reads the environment anew each time and creates nothing.
 */
#include "shell/paths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace kelmo::shell {

namespace fs = std::filesystem;

PathEnvironment PathEnvironment::system() {
  return PathEnvironment{
      [](const char* name) -> std::optional<std::string> {
        const char* v = std::getenv(name);
        if (v == nullptr) return std::nullopt;
        return std::string(v);
      },
      []() -> std::optional<std::string> {
        long size = sysconf(_SC_GETPW_R_SIZE_MAX);
        // sysconf gives -1 when it has no suggested size.
        std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
        passwd entry{};
        passwd* found = nullptr;
        // A user without an entry gives return value 0 and a null `found`, so both are tested.
        if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
            found == nullptr || found->pw_dir == nullptr) {
          return std::nullopt;
        }
        return std::string(found->pw_dir);
      }};
}

PathResolver::PathResolver(std::string identifier, std::string product_name, PathEnvironment env)
    : identifier_(std::move(identifier)),
      product_name_(std::move(product_name)),
      env_(std::move(env)) {}

Result<fs::path> PathResolver::home_dir() const {
  auto absolute = [](const std::optional<std::string>& v) {
    return v && !v->empty() && (*v)[0] == '/';
  };
  // An empty or relative HOME counts as unset and falls through to the user database. The test of
  // `getenv` itself keeps an empty std::function from being called, which would throw.
  if (auto home = env_.getenv ? env_.getenv("HOME") : std::nullopt; absolute(home)) {
    return fs::path(*home);
  }
  if (auto home = env_.password_home ? env_.password_home() : std::nullopt; absolute(home)) {
    return fs::path(*home);
  }
  return fail("unknown home directory");
}

Result<fs::path> PathResolver::xdg_dir(const char* var, const char* fallback) const {
  if (auto v = env_.getenv ? env_.getenv(var) : std::nullopt; v && !v->empty() && (*v)[0] == '/') {
    return fs::path(*v);
  }
  auto home = home_dir();
  if (!home) return std::unexpected(home.error());
  return *home / fallback;
}

Result<fs::path> PathResolver::app_data_dir() const {
  auto base = xdg_dir("XDG_DATA_HOME", ".local/share");
  if (!base) return base;
  return *base / identifier_;
}

Result<fs::path> PathResolver::app_local_data_dir() const { return app_data_dir(); }

Result<fs::path> PathResolver::app_log_dir() const {
  auto base = xdg_dir("XDG_STATE_HOME", ".local/state");
  if (!base) return base;
  return *base / identifier_;
}

Result<fs::path> PathResolver::app_cache_dir() const {
  auto base = xdg_dir("XDG_CACHE_HOME", ".cache");
  if (!base) return base;
  return *base / identifier_;
}

Result<fs::path> PathResolver::app_config_dir() const {
  auto base = xdg_dir("XDG_CONFIG_HOME", ".config");
  if (!base) return base;
  return *base / identifier_;
}

// With XDG_STATE_HOME=/s, identifier "demo" and product name "Demo", this gives /s/demo/Demo.log.
Result<fs::path> PathResolver::log_file() const {
  auto dir = app_log_dir();
  if (!dir) return dir;
  return *dir / (product_name_ + ".log");
}

Status create_private_dirs(const fs::path& dir) {
  std::vector<fs::path> missing;
  // Climbs from `dir` to the nearest existing folder, collecting what is missing: for /a/b/c with
  // only /a present, c and then b. A relative path ends at the empty parent.
  for (fs::path p = dir; !p.empty(); p = p.parent_path()) {
    std::error_code ec;
    if (fs::is_directory(p, ec)) break;
    missing.push_back(p);
    // The root is its own parent, so without this the loop would not end.
    if (p == p.parent_path()) break;
  }
  // Backwards, because mkdir needs the parent to exist. Folders that already exist keep their
  // mode.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // EEXIST is no failure: another process may have made the folder since the check above.
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) {
      return fail("failed to create directory {}: {}", it->string(), std::strerror(errno));
    }
  }
  std::error_code ec;
  // EEXIST also comes from a plain file of that name, which only this check catches for `dir`
  // itself.
  if (!fs::is_directory(dir, ec)) return fail("{} is not a directory", dir.string());
  return {};
}

}  // namespace kelmo::shell
