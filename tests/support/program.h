// Runs the built program as a child process: given standard input and extra environment, it
// answers what the program wrote and how it ended.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace kelmo::testing {

struct ProgramRun {
  std::string out;
  std::string err;
  int exit_status = -1;  // -1 when killed by a signal
  int signal = 0;
};

// `env` entries replace or add variables; an entry with an empty optional-like value "\x01"
// removes the variable.
ProgramRun run_program(const std::vector<std::string>& args, const std::string& input,
                       const std::map<std::string, std::string>& env, int timeout_seconds = 60);

inline constexpr const char* kUnset = "\x01";

// Splits text into its lines (without the line feeds).
std::vector<std::string> lines_of(const std::string& text);

}  // namespace kelmo::testing
