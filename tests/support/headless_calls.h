// Command calls through the built program's headless bridge, as the front end would make them:
// one run of the program per batch of calls, against the data folder under a test's home.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/program.h"

namespace kelmo::testing {

// Runs `binary` headless once with these calls (it may run them concurrently, so calls whose
// order matters go to separate runs) and answers the answer lines by id, as text. A run that
// does not exit with 0 fails the test.
inline std::map<int, std::string> run_headless_calls(const std::string& binary,
                                                     const std::filesystem::path& home,
                                                     const std::vector<nlohmann::json>& calls) {
  std::string input;
  for (const auto& c : calls) input += c.dump() + "\n";
  auto result = run_program({binary, "--headless"}, input, headless_environment(home));
  EXPECT_EQ(result.exit_status, 0) << result.err;
  std::map<int, std::string> answers;
  for (const auto& line : lines_of(result.out)) {
    nlohmann::json value = nlohmann::json::parse(line);
    if (value.contains("id")) answers[value["id"].get<int>()] = line;
  }
  return answers;
}

}  // namespace kelmo::testing
