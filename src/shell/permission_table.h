// The permission set as constant data. The build resolves the manifests and capabilities and
// writes the set out as flat lists of numbers and texts (tools/permission_table_writer.h, in
// the order shell/permission_table_layout.h gives); start-up reads it back from them, which
// costs neither a JSON parse of the manifests nor the code that spelling the set out as C++
// initialisers would take.
//
// Thread-safety: a plain function over its arguments.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "shell/permissions.h"

namespace kelmo::shell {

// The set that the build's table writer wrote: `numbers` (counts, flags and scope keys, in
// writing order), and the texts (names, patterns and scope values as JSON text) one after the
// other in `text`, each ending where `text_ends` says. The lists must be exactly what it wrote.
PermissionSet read_permission_table(std::span<const std::uint64_t> numbers, std::string_view text,
                                    std::span<const std::uint32_t> text_ends);

}  // namespace kelmo::shell
