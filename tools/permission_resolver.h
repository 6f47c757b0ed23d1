// Turns the manifests of the shell's modules and plugins and the capabilities of the windows
// (JSON texts from config/permissions and config/capabilities) into the permission set. Only
// the build runs it (tools/permission_set_source.cpp): the program carries the resolved set.
//
// A manifest: {"key": "core:window", "commands": [...], "default": [...],
//              "permissions": {"<id>": {"commands": {"allow": [...], "deny": [...]},
//                                       "scope": {"allow": [...], "deny": [...]}}}}
// Every command gets allow-<command> and deny-<command> (underscores written as hyphens)
// without being listed; "permissions" holds only the manifest's other permissions. Entries
// of "default" are identifiers local to the manifest, or qualified ("core:path:default").
//
// A capability: {"identifier": "...", "windows": [...], "webviews": [...], "local": true,
//                "permissions": ["<manifest key>:<permission id or default>", ...]}
//
// Any identifier that names no manifest or permission, a permission naming a command its
// manifest does not have, or a default set that reaches itself, fails the resolution.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/permissions.h"
#include "support/result.h"

namespace kelmo::tools {

using shell::GrantEntry;
using shell::PermissionSet;
using shell::Scope;

// A permission of a manifest: the commands it grants or denies, and the scope it carries.
struct Permission {
  std::vector<std::string> allow;
  std::vector<std::string> deny;
  std::optional<Scope> scope;
};

// What one core module or plugin declares: its commands, its default set, and its
// permissions (allow-<command> and deny-<command> for every command, plus its own).
struct Manifest {
  std::string key;  // "core:window", "opener", ...
  std::vector<std::string> commands;
  std::vector<std::string> default_set;  // identifiers, local to the manifest or qualified
  std::map<std::string, Permission, std::less<>> permissions;
};

Result<Manifest> parse_manifest(std::string_view text);

Result<PermissionSet> resolve_permissions(const std::vector<std::string_view>& manifests,
                                          const std::vector<std::string_view>& capabilities);

// "plugin:<module>|<command>" for a command of the manifest `manifest_key`; a core module's
// key loses its "core:" ("core:window" gives "plugin:window|close").
std::string command_key(std::string_view manifest_key, std::string_view command);

}  // namespace kelmo::tools
