// Where the program keeps its files on this platform. On Linux: the data folder under
// $XDG_DATA_HOME (else ~/.local/share) and the log folder under $XDG_STATE_HOME (else
// ~/.local/state), each followed by the application identifier.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "support/result.h"

namespace kelmo::shell {

// What the resolver reads of the process environment; tests swap it.
struct PathEnvironment {
  std::function<std::optional<std::string>(const char* name)> getenv;
  std::function<std::optional<std::string>()> password_home;  // home from the user database

  static PathEnvironment system();
};

class PathResolver {
 public:
  PathResolver(std::string identifier, std::string product_name, PathEnvironment env);

  Result<std::filesystem::path> home_dir() const;
  Result<std::filesystem::path> app_data_dir() const;
  Result<std::filesystem::path> app_log_dir() const;
  Result<std::filesystem::path> app_cache_dir() const;
  Result<std::filesystem::path> app_config_dir() const;
  Result<std::filesystem::path> app_local_data_dir() const;
  Result<std::filesystem::path> log_file() const;  // {log dir}/{product name}.log
  const std::string& identifier() const { return identifier_; }
  // The environment the resolver reads; start-up reads its other variables through it too, so
  // that tests can swap the whole environment in one place.
  const PathEnvironment& environment() const { return env_; }

 private:
  // $var when it holds an absolute path, else the home folder joined with `fallback`.
  Result<std::filesystem::path> xdg_dir(const char* var, const char* fallback) const;

  std::string identifier_;
  std::string product_name_;
  PathEnvironment env_;
};

// Creates `dir` and any missing parents with mode 0700: these folders hold the user's data.
Status create_private_dirs(const std::filesystem::path& dir);

}  // namespace kelmo::shell
