// Writes a resolved permission set out as the constant tables that the program reads back at
// start-up (shell/permission_table.h), in the order shell/permission_table_layout.h gives.
//
// Thread-safety: a plain function over its argument.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "shell/permissions.h"

namespace kelmo::tools {

struct PermissionTable {
  std::vector<std::uint64_t> numbers;  // counts, flags and scope keys, in writing order
  // Names, patterns and scope values as JSON text, one after the other, and where each ends:
  // offsets rather than pointers, so that the program's copy needs no relocation at load.
  std::string text;
  std::vector<std::uint32_t> text_ends;
};

PermissionTable write_permission_table(const shell::PermissionSet& set);

}  // namespace kelmo::tools
