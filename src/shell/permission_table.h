// The permission set as constant data. The build resolves the manifests and capabilities and
// writes the set out as flat lists of numbers and texts (tools/permission_set_source.cpp);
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
  // Names, patterns and scope values as JSON text, one after the other, and where each ends:
  // offsets rather than pointers, so that the program's copy needs no relocation at load.
  std::string text;
  std::vector<std::uint32_t> text_ends;
};

PermissionTable write_permission_table(const PermissionSet& set);

// The set that write_permission_table wrote; the lists must be exactly what it wrote.
PermissionSet read_permission_table(std::span<const std::uint64_t> numbers, std::string_view text,
                                    std::span<const std::uint32_t> text_ends);

}  // namespace kelmo::shell
