// The program's command line, read in this one place: the options it takes and its usage text.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "support/result.h"

namespace kelmo {

struct CommandLine {
  bool headless = false;
  bool help = false;     // print the usage and exit 0
  bool version = false;  // print the version and exit 0
};

// Reads the arguments that follow the program's name. Any argument that is not an option of
// the program is an error "unknown option <arg>", wherever it stands, so a typo never starts
// the program with a setting the user did not ask for.
Result<CommandLine> read_command_line(std::span<const std::string> arguments);

// The usage that --help prints and a refused argument is followed by.
std::string_view usage_text();

}  // namespace kelmo
