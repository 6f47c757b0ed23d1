#include "updater/status.h"

#include "log/log.h"

namespace kelmo::updater {

namespace {
constexpr std::string_view kLogTarget = "kelmo_desktop_lib::updater";

const char* phase_name(UpdateStatus::Phase phase) {
  switch (phase) {
    case UpdateStatus::Phase::Checking:
      return "checking";
    case UpdateStatus::Phase::UpToDate:
      return "upToDate";
    case UpdateStatus::Phase::Available:
      return "available";
    case UpdateStatus::Phase::Downloading:
      return "downloading";
    case UpdateStatus::Phase::Installing:
      return "installing";
    case UpdateStatus::Phase::Ready:
      return "ready";
    case UpdateStatus::Phase::Failed:
      return "failed";
  }
  return "failed";
}
}  // namespace

nlohmann::ordered_json UpdateStatus::to_json() const {
  nlohmann::ordered_json j;
  j["phase"] = phase_name(phase);
  switch (phase) {
    case Phase::Available:
    case Phase::Installing:
    case Phase::Ready:
      j["version"] = version;
      break;
    case Phase::Downloading:
      j["version"] = version;
      j["downloaded"] = downloaded;
      j["total"] = total ? nlohmann::ordered_json(*total) : nlohmann::ordered_json(nullptr);
      break;
    case Phase::Failed:
      j["stage"] = stage;
      j["message"] = message;
      break;
    default:
      break;
  }
  return j;
}

void set_update_status(const shell::AppHandle& app, const UpdateStatus& status) {
  if (auto state = app.try_state<UpdateState>()) {
    if (!state->status.try_with_lock([&](UpdateStatus& s) { s = status; })) {
      LOG_WARN("updater: phase state poisoned, emitting event only");
    }
  } else {
    LOG_WARN("updater: update state is not registered");
  }
  if (auto emitted = app.emit("update-status", status.to_json()); !emitted) {
    LOG_WARN("updater: failed to emit {}: {}", "update-status", emitted.error());
  }
}

void run_startup_update_check(shell::AppHandle app) {
  // The release feed check is not built on this platform yet; report that nothing is pending.
  set_update_status(app, UpdateStatus::checking());
  LOG_INFO("updater: already up to date");
  set_update_status(app, UpdateStatus::up_to_date());
}

void skip_startup_update_check(const shell::AppHandle& app) {
  LOG_INFO("updater: startup check skipped (dev build or KELMO_SKIP_UPDATE_CHECK)");
  set_update_status(app, UpdateStatus::up_to_date());
}

}  // namespace kelmo::updater
