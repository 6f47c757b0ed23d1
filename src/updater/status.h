// The update status: what the front end is told of the start-up update check, pushed as the
// "update-status" event and kept in UpdateState for the `update_status` command.
//
// Thread-safety: set_update_status may be called from any thread; UpdateState's lock is held
// only while a status is copied in or out.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "shell/app.h"
#include "support/guarded.h"

namespace kelmo::updater {

// Where a failed update stopped: finding the release, or fetching and installing it.
enum class UpdateStage { Check, Download };

struct UpdateStatus {
  enum class Phase { Checking, UpToDate, Available, Downloading, Installing, Ready, Failed };
  Phase phase = Phase::Checking;
  std::string version;                     // available, downloading, installing, ready
  std::uint64_t downloaded = 0;            // downloading
  std::optional<std::uint64_t> total;      // downloading; none while the size is unknown
  UpdateStage stage = UpdateStage::Check;  // failed
  std::string message;                     // failed

  static UpdateStatus checking() { return {}; }
  static UpdateStatus up_to_date() { return with_phase(Phase::UpToDate); }
  static UpdateStatus available(std::string version);
  static UpdateStatus downloading(std::string version, std::uint64_t downloaded,
                                  std::optional<std::uint64_t> total);
  static UpdateStatus installing(std::string version);
  static UpdateStatus ready(std::string version);
  static UpdateStatus failed(UpdateStage stage, std::string message);

  // {"phase": ..., then the keys its phase needs, in a fixed order}
  nlohmann::ordered_json to_json() const;

 private:
  static UpdateStatus with_phase(Phase phase, std::string version = {});
};

struct UpdateState {
  Guarded<UpdateStatus> status;
};

// Stores the status in UpdateState and emits "update-status"; failures are logged, never
// returned.
void set_update_status(const shell::AppHandle& app, const UpdateStatus& status);

}  // namespace kelmo::updater
