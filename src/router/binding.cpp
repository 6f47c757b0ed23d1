#include "router/binding.h"

#include <fmt/format.h>

namespace kelmo::router {

Error state_not_managed(std::string_view key, std::string_view command) {
  return Error{fmt::format(
      "state not managed for field `{}` on command `{}`. You must call `.manage()` before using "
      "this command",
      key, command)};
}

}  // namespace kelmo::router
