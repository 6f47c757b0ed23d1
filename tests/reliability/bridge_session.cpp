/*
 * Talks to one headless child process over its input and output, and condenses its data folder
 * into comparable text. A request writes a line, then takes lines from the child's growing output
 * until one looks like an answer. Two offsets kept between calls mark how much of that output is
 * used up, so requests must not overlap.
 */
#include "reliability/bridge_session.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <vector>

namespace kelmo::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

BridgeSession::BridgeSession(const fs::path& home, const std::string& binary)
    : program_({binary, "--headless"}, headless_environment(home)) {}

std::string BridgeSession::request(std::string_view line) {
  std::string text(line);
  text.push_back('\n');
  program_.send(text);
  std::string answer;
  // Long answers arrive in many pieces: each piece is scanned once.
  program_.wait_for_output(
      [&](const std::string& out) {
        for (;;) {
          const auto end = out.find('\n', scanned_);
          if (end == std::string::npos) {
            // Only part of a line is here: read_ stays at its start. With 10 bytes and no line
            // feed, scanned_ becomes 10; a feed at 14 then yields bytes 0 to 13, and both offsets
            // become 15.
            scanned_ = out.size();
            return false;
          }
          const std::string_view candidate(out.data() + read_, end - read_);
          read_ = scanned_ = end + 1;
          if (candidate.starts_with("{\"id\":")) {
            answer = std::string(candidate);
            return true;
          }
        }
      },
      60s);
  return answer;
}

bool BridgeSession::answers_greeting() {
  return request(R"({"id":"ping","cmd":"greet","args":{"name":"ping"}})") ==
         R"({"id":"ping","ok":"Hello, ping! Welcome to Kelmo Desktop."})";
}

fs::path data_folder(const fs::path& home) { return home / ".local/share/app.kelmo.desktop"; }

std::string folder_fingerprint(const fs::path& folder) {
  std::vector<std::string> entries;
  std::error_code ec;
  // With the error code, a folder that does not exist yet lists as empty instead of throwing.
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    const auto relative = fs::relative(it->path(), folder).string();
    if (it->is_directory()) {
      entries.push_back(relative + "/");
    } else if (relative.ends_with("-shm")) {
      entries.push_back(relative);
    } else {
      entries.push_back(fmt::format("{} {}", relative, it->file_size()));
    }
  }
  // Directory order is unspecified, so unsorted entries could make equal folders differ.
  std::sort(entries.begin(), entries.end());
  std::string out;
  for (const auto& entry : entries) out += entry + "\n";
  for (const char* name : {"kelmo.db", "kelmo.db-wal"}) {
    // Catches rewrites that keep the size; std::hash values are comparable only within one test
    // process.
    out += fmt::format("{} {:016x}\n", name, std::hash<std::string>()(read_file(folder / name)));
  }
  return out;
}

}  // namespace kelmo::testing
