// The permission set as constant data. The build resolves the manifests and capabilities and
// writes the set out as two flat lists, numbers and texts (tools/permission_set_source.cpp);
// start-up reads it back from them, which costs neither a JSON parse of the manifests nor the
// code that spelling the set out as C++ initialisers would take.
//
// Thread-safety: plain functions over their arguments.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shell/permissions.h"

namespace kelmo::shell {

struct PermissionTable {
  std::vector<std::uint64_t> numbers;  // counts, flags and scope keys, in writing order
  std::vector<std::string> texts;      // names, patterns and scope values as JSON text
};

PermissionTable write_permission_table(const PermissionSet& set);

// The set that write_permission_table wrote; the lists must be exactly what it wrote.
PermissionSet read_permission_table(std::span<const std::uint64_t> numbers,
                                    std::span<const std::string_view> texts);

}  // namespace kelmo::shell
