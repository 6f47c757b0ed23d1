/*
 * Parses all manifests and indexes them by key before expanding any identifier, since a default
 * set may name a manifest that comes later in the input. Each capability is then walked by a
 * Resolution of its own, which looks its identifiers up in that index, follows default sets
 * recursively and appends the capability's windows and webviews to one shared PermissionSet. The
 * first failure ends the run, and the partly filled set is dropped with it.
 */
#include "tools/permission_resolver.h"

#include <algorithm>
#include <ranges>

namespace kelmo::tools {

namespace {

using nlohmann::json;

// Reserved id: add() expands it instead of looking it up, and parse_manifest() refuses a
// permission of that name.
constexpr std::string_view kDefaultSet = "default";

std::string hyphenated(std::string_view command) {
  std::string id(command);
  std::ranges::replace(id, '_', '-');
  return id;
}

// A missing key and an explicit null both read as an empty list, so a caller that needs at least
// one entry has to check for it, as resolve_capability() does for windows and webviews.
Result<std::vector<std::string>> string_list(const json& object, const char* key,
                                             std::string_view where) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::vector<std::string>{};
  if (!it->is_array()) return fail("{}: \"{}\" must be an array of strings", where, key);
  std::vector<std::string> values;
  for (const auto& item : *it) {
    if (!item.is_string()) return fail("{}: \"{}\" must be an array of strings", where, key);
    values.push_back(item.get<std::string>());
  }
  return values;
}

// Unlike in string_list(), a null "allow" or "deny" fails here; only a missing key leaves its list
// empty.
Result<Scope> parse_scope(const json& value, std::string_view where) {
  if (!value.is_object()) return fail("{}: a scope must be an object", where);
  Scope scope;
  // The pairs hold pointers into `scope`, so the loop's copies still fill the two lists in place.
  for (auto [key, list] : {std::pair{"allow", &scope.allow}, std::pair{"deny", &scope.deny}}) {
    auto it = value.find(key);
    if (it == value.end()) continue;
    if (!it->is_array()) return fail("{}: scope \"{}\" must be an array", where, key);
    list->assign(it->begin(), it->end());
  }
  return scope;
}

// `manifest.commands` must be filled before this runs: command names are checked against it in the
// manifest's own spelling, underscores included.
Result<Permission> parse_permission(const json& value, const Manifest& manifest,
                                    std::string_view id) {
  const std::string where = fmt::format("permission {}:{}", manifest.key, id);
  if (!value.is_object()) return fail("{}: must be an object", where);
  Permission permission;
  if (auto commands = value.find("commands"); commands != value.end()) {
    if (!commands->is_object()) return fail("{}: \"commands\" must be an object", where);
    auto allow = string_list(*commands, "allow", where);
    if (!allow) return std::unexpected(allow.error());
    auto deny = string_list(*commands, "deny", where);
    if (!deny) return std::unexpected(deny.error());
    permission.allow = std::move(*allow);
    permission.deny = std::move(*deny);
  }
  for (const auto& command : permission.allow) {
    if (std::ranges::find(manifest.commands, command) == manifest.commands.end()) {
      return fail("{}: names the unknown command {}", where, command);
    }
  }
  for (const auto& command : permission.deny) {
    if (std::ranges::find(manifest.commands, command) == manifest.commands.end()) {
      return fail("{}: names the unknown command {}", where, command);
    }
  }
  // Read after the commands, because the check below needs both lists filled. A "commands" object
  // whose lists are empty may stand beside a scope.
  if (auto scope = value.find("scope"); scope != value.end()) {
    // A scope narrows its plugin as a whole; a scope tied to single commands has no use here.
    if (!permission.allow.empty() || !permission.deny.empty()) {
      return fail("{}: carries both commands and a scope", where);
    }
    auto parsed = parse_scope(*scope, where);
    if (!parsed) return std::unexpected(parsed.error());
    permission.scope = std::move(*parsed);
  }
  return permission;
}

using Manifests = std::map<std::string, Manifest, std::less<>>;

// Expansion state for one capability, or for the check of one default set. It refers to the
// manifests and the set without owning them, so both must outlive it.
struct Resolution {
  const Manifests& manifests;
  GrantEntry entry;
  PermissionSet* set;  // null: only check that every name resolves, granting nothing
  std::vector<std::string> expanding;  // default sets being expanded, to stop a loop

  Status add(std::string_view identifier) {
    // Manifest keys may contain colons, so the last one separates: "core:path:default" gives the
    // key "core:path" and the id "default". An empty id, as in "core:path:", passes here and fails
    // the lookup below, since parse_manifest() admits no empty id.
    const auto colon = identifier.rfind(':');
    if (colon == std::string_view::npos || colon == 0) {
      return fail("unknown permission {}", identifier);
    }
    const auto key = identifier.substr(0, colon);
    const auto id = identifier.substr(colon + 1);
    auto manifest = manifests.find(key);
    if (manifest == manifests.end()) return fail("unknown permission {}", identifier);
    if (id == kDefaultSet) return add_default_set(manifest->second, identifier);
    auto permission = manifest->second.permissions.find(id);
    if (permission == manifest->second.permissions.end()) {
      return fail("unknown permission {}", identifier);
    }
    grant(manifest->second, permission->second);
    return {};
  }

  // Calls add() for each item, which may come back here for a nested set. Open sets are compared
  // by their full identifier, so callers must pass the "<key>:default" spelling for a loop to be
  // noticed.
  Status add_default_set(const Manifest& manifest, std::string_view identifier) {
    if (std::ranges::find(expanding, identifier) != expanding.end()) {
      return fail("the default set {} reaches itself", identifier);
    }
    expanding.emplace_back(identifier);
    for (const auto& item : manifest.default_set) {
      // In the manifest "core:window" a local "allow-close" becomes "core:window:allow-close",
      // while "core:path:default" goes through unchanged. A local "default" would become the very
      // set being expanded and fail as a loop.
      const bool qualified = item.find(':') != std::string::npos;
      auto added = add(qualified ? item : fmt::format("{}:{}", manifest.key, item));
      if (!added) return added;
    }
    // Closing the set lets two others both name it without counting as a loop; its grants are then
    // added once per path. The early return above skips this, which is harmless because the caller
    // gives up the whole Resolution.
    expanding.pop_back();
    return {};
  }

  // Each command gets its own copy of the capability's entry, with no look for duplicates: a
  // command reached through two identifiers holds the entry twice.
  void grant(const Manifest& manifest, const Permission& permission) {
    if (set == nullptr) return;
    for (const auto& command : permission.allow) {
      set->allowed[command_key(manifest.key, command)].push_back(entry);
    }
    for (const auto& command : permission.deny) {
      set->denied[command_key(manifest.key, command)].push_back(entry);
    }
    if (permission.scope) {
      // Keyed by the full manifest key, "core:" included, unlike the command keys. Values from
      // several capabilities collect in one pair of lists per manifest without their window names,
      // and even an empty scope creates the record.
      auto& scope = set->global_scopes[manifest.key];
      scope.allow.insert(scope.allow.end(), permission.scope->allow.begin(),
                         permission.scope->allow.end());
      scope.deny.insert(scope.deny.end(), permission.scope->deny.begin(),
                        permission.scope->deny.end());
    }
  }
};

Status resolve_capability(std::string_view text, const Manifests& manifests, PermissionSet& set) {
  auto value = json::parse(text, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return fail("a capability is not a JSON object");
  auto identifier = value.find("identifier");
  if (identifier == value.end() || !identifier->is_string()) {
    return fail("a capability has no \"identifier\"");
  }
  const std::string where = fmt::format("capability {}", identifier->get<std::string>());
  // The shell grants only its own pages: a window that must not leave the application's
  // origin has no use for grants to remote pages.
  if (value.value("local", false) != true) {
    return fail("{}: only the application's own pages (\"local\": true) can be granted", where);
  }
  // Null passes, and so does an object whose "urls" is absent or an empty array, since neither
  // names a remote page.
  if (auto remote = value.find("remote"); remote != value.end() && !remote->is_null()) {
    auto urls = remote->is_object() ? remote->find("urls") : remote->end();
    if (!remote->is_object() || (urls != remote->end() && !(urls->is_array() && urls->empty()))) {
      return fail("{}: grants to remote pages are not supported", where);
    }
  }
  GrantEntry entry;
  auto windows = string_list(value, "windows", where);
  if (!windows) return std::unexpected(windows.error());
  auto webviews = string_list(value, "webviews", where);
  if (!webviews) return std::unexpected(webviews.error());
  auto permissions = string_list(value, "permissions", where);
  if (!permissions) return std::unexpected(permissions.error());
  // One of the two lists is enough. An empty "permissions" is accepted too and simply grants
  // nothing.
  if (windows->empty() && webviews->empty()) return fail("{}: names no window", where);
  entry.windows = std::move(*windows);
  entry.webviews = std::move(*webviews);

  Resolution resolution{manifests, std::move(entry), &set, {}};
  for (const auto& permission : *permissions) {
    if (auto added = resolution.add(permission); !added) {
      return fail("{}: {}", where, added.error().message);
    }
  }
  return {};
}

}  // namespace

std::string command_key(std::string_view manifest_key, std::string_view command) {
  constexpr std::string_view kCore = "core:";
  if (manifest_key.starts_with(kCore)) manifest_key.remove_prefix(kCore.size());
  return fmt::format("{}{}|{}", shell::kPluginCallPrefix, manifest_key, command);
}

Result<Manifest> parse_manifest(std::string_view text) {
  // With exceptions turned off, malformed JSON comes back as a discarded value, hence the test
  // that follows.
  auto value = json::parse(text, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return fail("a manifest is not a JSON object");
  auto key = value.find("key");
  if (key == value.end() || !key->is_string() || key->get_ref<const std::string&>().empty()) {
    return fail("a manifest has no \"key\"");
  }
  Manifest manifest;
  manifest.key = key->get<std::string>();
  const std::string where = fmt::format("manifest {}", manifest.key);
  auto commands = string_list(value, "commands", where);
  if (!commands) return std::unexpected(commands.error());
  auto default_set = string_list(value, "default", where);
  if (!default_set) return std::unexpected(default_set.error());
  manifest.commands = std::move(*commands);
  manifest.default_set = std::move(*default_set);

  // Only the id is hyphenated: "set_title" gives "allow-set-title" and "deny-set-title", and both
  // permissions still carry "set_title". Commands such as "a_b" and "a-b" share an id, so listing
  // both fails as a duplicate.
  for (const auto& command : manifest.commands) {
    const auto id = hyphenated(command);
    if (!manifest.permissions.emplace("allow-" + id, Permission{{command}, {}, {}}).second ||
        !manifest.permissions.emplace("deny-" + id, Permission{{}, {command}, {}}).second) {
      return fail("{}: the command {} is listed twice", where, command);
    }
  }
  if (auto extra = value.find("permissions"); extra != value.end() && !extra->is_null()) {
    if (!extra->is_object()) return fail("{}: \"permissions\" must be an object", where);
    for (const auto& [id, definition] : extra->items()) {
      // A colon in an id would make add() split the identifier in the wrong place.
      if (id.empty() || id == kDefaultSet || id.find(':') != std::string::npos) {
        return fail("{}: \"{}\" cannot name a permission", where, id);
      }
      auto permission = parse_permission(definition, manifest, id);
      if (!permission) return std::unexpected(permission.error());
      // The parsed object holds each id once, so a clash here is with a generated allow- or deny-
      // name.
      if (!manifest.permissions.emplace(id, std::move(*permission)).second) {
        return fail("{}: the permission {} is defined twice", where, id);
      }
    }
  }
  return manifest;
}

Result<PermissionSet> resolve_permissions(const std::vector<std::string_view>& manifests,
                                          const std::vector<std::string_view>& capabilities) {
  PermissionSet set;
  Manifests parsed;
  for (const auto text : manifests) {
    auto manifest = parse_manifest(text);
    if (!manifest) return std::unexpected(manifest.error());
    // Copied out first, because the manifest is moved from below while the key is still needed
    // afterwards.
    const std::string key = manifest->key;
    if (!parsed.emplace(key, std::move(*manifest)).second) {
      return fail("two manifests have the key {}", key);
    }
    set.manifests.emplace(key, text);
  }
  // A default set may name other manifests' sets: check them all, used or not, so that a
  // broken manifest fails now rather than when a capability first uses it.
  // The check grants nothing: it builds no grants only to throw them away.
  for (const auto& [key, manifest] : parsed) {
    Resolution check{parsed, GrantEntry{}, nullptr, {}};
    if (auto ok = check.add_default_set(manifest, key + ":default"); !ok)
      return std::unexpected(ok.error());
  }
  // Entries under one command key keep the order of the capabilities given here.
  for (const auto text : capabilities) {
    if (auto resolved = resolve_capability(text, parsed, set); !resolved) {
      return std::unexpected(resolved.error());
    }
  }
  return set;
}

}  // namespace kelmo::tools
