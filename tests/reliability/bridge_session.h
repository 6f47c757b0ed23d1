// A headless program held open for a long exchange: one request at a time, each answered before
// the next goes out, and a look at its data folder between requests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "support/program.h"

namespace kelmo::testing {

class BridgeSession {
 public:
  explicit BridgeSession(const std::filesystem::path& home,
                         const std::string& binary = KELMO_BINARY);

  // Sends one request line (any bytes but a line feed) and answers the next answer line
  // ({"id": ...}), skipping events; empty when the program ends or says nothing for a minute.
  std::string request(std::string_view line);
  // Whether the program still answers a greeting.
  bool answers_greeting();

  RunningProgram& program() { return program_; }

 private:
  RunningProgram program_;
  std::size_t read_ = 0;     // the output before this offset has been taken
  std::size_t scanned_ = 0;  // no line feed between read_ and this offset
};

// The folder the program keeps its data in, for a run isolated in `home`.
std::filesystem::path data_folder(const std::filesystem::path& home);

// A fingerprint of what the data folder holds: every entry's relative path and size, and the
// bytes of the database file and its write-ahead log. Reading the database only touches the
// shared-memory index, whose size is left out.
std::string folder_fingerprint(const std::filesystem::path& folder);

}  // namespace kelmo::testing
