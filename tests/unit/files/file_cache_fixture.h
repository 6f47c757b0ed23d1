// The application as the file commands and the kelmo-local handler see it: a migrated kelmo.db
// with its pool in the data folder that the application resolves, under a fresh temporary
// folder, and helpers to arrange and read files and rows.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "shell/app.h"
#include "support/app_with_db.h"
#include "support/test_app.h"

namespace kelmo::testing {

class FileCacheTest : public ::testing::Test {
 protected:
  std::string call(std::string name, nlohmann::json arguments = nlohmann::json::object()) {
    return db_.call(name, arguments);
  }

  std::filesystem::path data_dir() const { return db_.data_dir(); }
  std::filesystem::path files() const { return data_dir() / "files"; }
  std::filesystem::path pending() const { return files() / "pending"; }

  static void write(const std::filesystem::path& path, const std::string& bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
  }
  static std::string read(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
  }
  // The names in a folder, sorted; none when it does not exist.
  static std::vector<std::string> names_in(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  AppWithDb db_;
  shell::AppHandle app_ = db_.app();
};

}  // namespace kelmo::testing
