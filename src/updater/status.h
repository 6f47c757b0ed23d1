// The update status and the start-up update check.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "shell/app.h"
#include "support/guarded.h"

namespace kelmo::updater {

struct UpdateStatus {
  enum class Phase { Checking, UpToDate, Available, Downloading, Installing, Ready, Failed };
  Phase phase = Phase::Checking;
  std::string version;                 // available, downloading, installing, ready
  std::uint64_t downloaded = 0;        // downloading
  std::optional<std::uint64_t> total;  // downloading; none while the size is unknown
  std::string stage;                   // failed: "check" or "download"
  std::string message;                 // failed

  static UpdateStatus checking() { return {}; }
  static UpdateStatus up_to_date() {
    UpdateStatus s;
    s.phase = Phase::UpToDate;
    return s;
  }
  // {"phase": ..., then the keys its phase needs}
  nlohmann::ordered_json to_json() const;
};

struct UpdateState {
  Guarded<UpdateStatus> status;
};

// Stores the status in UpdateState and emits "update-status"; failures are logged.
void set_update_status(const shell::AppHandle& app, const UpdateStatus& status);

// The start-up update check (a task on the shell's async runtime).
void run_startup_update_check(shell::AppHandle app);

// In place of the check, when development builds ask to skip it: logs that and reports
// upToDate at once.
void skip_startup_update_check(const shell::AppHandle& app);

}  // namespace kelmo::updater
