// The permission set of the application's windows: which shell and plugin commands ("plugin:
// <module>|<command>") a window may call, the scopes that narrow some of them, and the check
// that runs before every call. The build resolves the set from the manifests and capabilities
// under config/ (tools/permission_resolver.h) and the program reads it back from constant tables
// (shell/permission_table.h); it never changes while the program runs.
//
// Thread-safety: a PermissionSet is immutable once built; every function here may be called
// from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/call.h"
#include "support/result.h"

namespace kelmo::shell {

// One grant (or denial) of one command. Every entry is for pages served by the application
// itself; the resolver refuses capabilities for remote pages.
struct GrantEntry {
  std::vector<std::string> windows;   // glob patterns over window labels
  std::vector<std::string> webviews;  // glob patterns over webview labels
  std::optional<std::uint64_t> scope;
  friend bool operator==(const GrantEntry&, const GrantEntry&) = default;
};

struct Scope {
  std::vector<nlohmann::json> allow;
  std::vector<nlohmann::json> deny;
  friend bool operator==(const Scope&, const Scope&) = default;
};

using CommandGrants = std::map<std::string, std::vector<GrantEntry>, std::less<>>;

struct PermissionSet {
  CommandGrants allowed;  // "plugin:<module>|<command>" -> entries
  CommandGrants denied;
  std::map<std::uint64_t, Scope> command_scopes;
  std::map<std::string, Scope, std::less<>> global_scopes;  // plugin name -> scope
  // Whether the program's own commands are checked for its own pages too; off while the
  // program declares no manifest of them.
  bool check_app_commands = false;
  // The manifests the set was resolved from, kept beside it as their JSON texts by key
  // (parse_manifest reads one); nothing in the shell needs them parsed to run.
  std::map<std::string, std::string, std::less<>> manifests;
  friend bool operator==(const PermissionSet&, const PermissionSet&) = default;
};

inline constexpr std::string_view kPluginCallPrefix = "plugin:";

// The check before a call runs: a shell or plugin command always, one of the program's own
// commands only when it comes from a page that is not the application's own. `set` null
// grants nothing. The error reads "Command {} not allowed by ACL".
Status check_call(const PermissionSet* set, const Call& call);

// Whether `value` matches the glob pattern (`*`, `?` and bracket expressions; `*` also
// matches '/').
bool glob_matches(std::string_view pattern, std::string_view value);

// Whether a URL passes a scope of {"url": "<glob>"} entries: some allow entry matches and no
// deny entry does.
bool url_in_scope(const Scope& scope, std::string_view url);

}  // namespace kelmo::shell
