#include "shell/permissions.h"

#include <fnmatch.h>

#include <algorithm>

namespace kelmo::shell {

namespace {

// The webview of a window carries the window's label: one label answers for both.
bool entry_matches(const GrantEntry& entry, const Call& call) {
  const auto label_matches = [&](const std::string& pattern) {
    return glob_matches(pattern, call.webview_label);
  };
  return std::ranges::any_of(entry.windows, label_matches) ||
         std::ranges::any_of(entry.webviews, label_matches);
}

bool any_entry_matches(const CommandGrants& grants, const Call& call) {
  auto it = grants.find(call.name);
  if (it == grants.end()) return false;
  return std::ranges::any_of(it->second,
                             [&](const GrantEntry& entry) { return entry_matches(entry, call); });
}

bool url_matches(const nlohmann::json& entry, std::string_view url) {
  if (!entry.is_object()) return false;
  auto pattern = entry.find("url");
  return pattern != entry.end() && pattern->is_string() &&
         glob_matches(pattern->get_ref<const std::string&>(), url);
}

}  // namespace

bool glob_matches(std::string_view pattern, std::string_view value) {
  // fnmatch works on C strings: an embedded NUL would cut the value short.
  if (value.find('\0') != std::string_view::npos) return false;
  return ::fnmatch(std::string(pattern).c_str(), std::string(value).c_str(), 0) == 0;
}

Status check_call(const PermissionSet* set, const Call& call) {
  const bool plugin_command = call.name.starts_with(kPluginCallPrefix);
  if (!plugin_command && call.from_app_origin && !(set != nullptr && set->check_app_commands)) {
    return {};
  }
  // Every grant is for the application's own pages: nothing is allowed to any other page.
  const bool allowed = set != nullptr && call.from_app_origin &&
                       !any_entry_matches(set->denied, call) &&
                       any_entry_matches(set->allowed, call);
  if (!allowed) return fail("Command {} not allowed by ACL", call.name);
  return {};
}

bool url_in_scope(const Scope& scope, std::string_view url) {
  const auto matches = [&](const nlohmann::json& entry) { return url_matches(entry, url); };
  return std::ranges::any_of(scope.allow, matches) && std::ranges::none_of(scope.deny, matches);
}

}  // namespace kelmo::shell
