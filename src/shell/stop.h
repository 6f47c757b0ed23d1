// Stops start-up: the text and the place of the failing call go to standard error and the
// process ends with status 101, the status of a start-up that could not go on.
#pragma once

#include <source_location>
#include <string_view>

namespace kelmo::shell {

[[noreturn]] void stop(std::string_view text,
                       std::source_location where = std::source_location::current());

}  // namespace kelmo::shell
