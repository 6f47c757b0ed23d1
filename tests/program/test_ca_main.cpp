// The entry of the program's test build (kelmo-desktop-test-ca): the program as it ships, with
// the settings that the end-to-end tests and the soak give through the environment:
//   KELMO_TEST_UPDATE_CA       the tests' throw-away certificate authority, trusted for the
//                              update feed in place of the system's;
//   KELMO_TEST_UPDATE_PUBKEY   their throw-away signing key, in place of the release key;
//   KELMO_TEST_SYNC_INTERVAL_MS  the sync worker's cycle (the soak's one second) instead of
//                              15 seconds;
//   KELMO_TEST_END_WAIT_MS     how long an end or a restart waits for the calls running, instead
//                              of 10 seconds;
//   KELMO_TEST_FOLD_BUDGET_MS  how long the fold of the database's log may take at an end,
//                              instead of 5 seconds.
// The program itself has no such switches.
#include <chrono>
#include <cstdlib>
#include <optional>

#include "app/run.h"
#include "shell/process.h"

int main(int argc, char** argv) {
  kelmo::shell::standard_startup(argc, argv);
  kelmo::RunOptions options;
  const char* ca = std::getenv("KELMO_TEST_UPDATE_CA");
  const char* key = std::getenv("KELMO_TEST_UPDATE_PUBKEY");
  if (ca != nullptr || key != nullptr) {
    kelmo::updater::CheckOptions check;
    check.ca_file = ca != nullptr ? ca : "";
    check.public_key = key != nullptr ? key : "";
    options.update_check = std::move(check);
  }
  if (const char* interval = std::getenv("KELMO_TEST_SYNC_INTERVAL_MS")) {
    kelmo::sync::WorkerOptions worker;
    worker.interval = std::chrono::milliseconds(std::strtoll(interval, nullptr, 10));
    if (worker.interval.count() > 0) options.sync_worker = std::move(worker);
  }
  auto milliseconds = [](const char* name) -> std::optional<std::chrono::milliseconds> {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::chrono::milliseconds(std::strtoll(value, nullptr, 10));
  };
  const auto end_wait = milliseconds("KELMO_TEST_END_WAIT_MS");
  const auto fold_budget = milliseconds("KELMO_TEST_FOLD_BUDGET_MS");
  if (end_wait || fold_budget) {
    kelmo::shell::EndOptions end;
    if (end_wait) end.calls_wait = *end_wait;
    if (fold_budget) end.fold_budget = *fold_budget;
    options.end = end;
  }
  kelmo::run(std::move(options));
}
