// The JSON files of config/, compiled in by the build (tools/embed_config.cmake): paths are
// relative to config/, such as "app.json" or "permissions/opener.json".
#pragma once

#include <span>
#include <string_view>
#include <utility>

#include "shell/permissions.h"

namespace kelmo::config {

// The text of one file; empty when there is no such file.
std::string_view embedded_file(std::string_view path);
// Every file, sorted by path.
std::span<const std::pair<std::string_view, std::string_view>> embedded_files();

// The permission set of the manifests and capabilities above, as the build resolved them
// (tools/permission_set_source.cpp).
shell::PermissionSet embedded_permission_set();

}  // namespace kelmo::config
