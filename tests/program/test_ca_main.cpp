// The entry of the program's test build (kelmo-desktop-test-ca): the program as it ships, with
// the settings that the end-to-end tests and the soak give through the environment:
//   KELMO_TEST_UPDATE_CA       the tests' throw-away certificate authority, trusted for the
//                              update feed in place of the system's;
//   KELMO_TEST_UPDATE_PUBKEY   their throw-away signing key, in place of the release key;
//   KELMO_TEST_SYNC_INTERVAL_MS  the sync worker's cycle (the soak's one second) instead of
//                              15 seconds;
//   KELMO_TEST_END_WAIT_MS     how long an orderly end or a restart waits for the calls
//                              running, instead of 10 seconds;
//   KELMO_TEST_FOLD_BUDGET_MS  how long the end may spend folding the write-ahead log into
//                              kelmo.db, instead of 5 seconds.
// The end's bounds let the tests that wait for them wait milliseconds, not seconds.
// The program itself has no such switches.
#include <chrono>
#include <cstdlib>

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
  const char* end_wait = std::getenv("KELMO_TEST_END_WAIT_MS");
  const char* fold_budget = std::getenv("KELMO_TEST_FOLD_BUDGET_MS");
  if (end_wait != nullptr || fold_budget != nullptr) {
    kelmo::shell::EndOptions end;
    if (end_wait != nullptr) {
      end.calls_wait = std::chrono::milliseconds(std::strtoll(end_wait, nullptr, 10));
    }
    if (fold_budget != nullptr) {
      end.fold_budget = std::chrono::milliseconds(std::strtoll(fold_budget, nullptr, 10));
    }
    options.end = end;
  }
  kelmo::run(std::move(options));
}
