/*
 * Builds the status value for each step of an update, turns it into the JSON the front end reads,
 * and publishes it. The factories start from a default UpdateStatus and fill in what their phase
 * uses; to_json then picks the keys by phase, so the two have to agree. Storing comes before
 * emitting, so a listener that asks for the stored status on the event does not get the previous
 * one, provided the store succeeded.
 */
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
  // Reached only with a value that is no enumerator; with no default in the switch, a compiler can
  // warn when a new phase lacks a name.
  return "failed";
}

const char* stage_name(UpdateStage stage) {
  return stage == UpdateStage::Check ? "check" : "download";
}
}  // namespace

UpdateStatus UpdateStatus::with_phase(Phase phase, std::string version) {
  UpdateStatus s;
  s.phase = phase;
  s.version = std::move(version);
  return s;
}

UpdateStatus UpdateStatus::available(std::string version) {
  return with_phase(Phase::Available, std::move(version));
}

UpdateStatus UpdateStatus::downloading(std::string version, std::uint64_t downloaded,
                                       std::optional<std::uint64_t> total) {
  UpdateStatus s = with_phase(Phase::Downloading, std::move(version));
  s.downloaded = downloaded;
  s.total = total;
  return s;
}

UpdateStatus UpdateStatus::installing(std::string version) {
  return with_phase(Phase::Installing, std::move(version));
}

UpdateStatus UpdateStatus::ready(std::string version) {
  return with_phase(Phase::Ready, std::move(version));
}

UpdateStatus UpdateStatus::failed(UpdateStage stage, std::string message) {
  // The version stays empty here, and to_json leaves it out for this phase.
  UpdateStatus s = with_phase(Phase::Failed);
  s.stage = stage;
  s.message = std::move(message);
  return s;
}

nlohmann::ordered_json UpdateStatus::to_json() const {
  // Keys keep the order in which they are added, so reordering these assignments changes the text
  // sent.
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
      // An unknown size is sent as null, not left out: 50 bytes of an unknown total give
      // "downloaded":50,"total":null.
      j["total"] = total ? nlohmann::ordered_json(*total) : nlohmann::ordered_json(nullptr);
      break;
    case Phase::Failed:
      j["stage"] = stage_name(stage);
      j["message"] = message;
      break;
    case Phase::Checking:
    case Phase::UpToDate:
      break;
  }
  return j;
}

void set_update_status(const shell::AppHandle& app, const UpdateStatus& status) {
  // A missing state or a failed lock does not stop the event, which is built from the argument and
  // not from the stored copy.
  if (auto state = app.try_state<UpdateState>()) {
    if (!state->status.try_with_lock([&](UpdateStatus& s) { s = status; })) {
      LOG_WARN("updater: phase state poisoned, emitting event only");
    }
  } else {
    LOG_WARN("updater: update state is not registered");
  }
  // The lock is released before emitting: a slow listener never holds up update_status.
  if (auto emitted = app.emit("update-status", status.to_json()); !emitted) {
    LOG_WARN("updater: failed to emit {}: {}", "update-status", emitted.error());
  }
}

}  // namespace kelmo::updater
