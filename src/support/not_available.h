// The answer of a command whose operation is not built yet.
#pragma once

#include <string_view>

#include "support/result.h"

namespace kelmo {

inline std::unexpected<Error> not_available(std::string_view command) {
  return fail("command {} is not available yet", command);
}

}  // namespace kelmo
