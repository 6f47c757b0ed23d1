#include <chrono>
#include <cstdlib>

#include "app/run.h"
#include "shell/process.h"

int main(int argc, char** argv) {
  kelmo::shell::standard_startup(argc, argv);
#ifdef KELMO_TEST_UPDATE_CA
  // Test builds only: the end-to-end tests' throw-away certificate authority, trusted for the
  // update feed in place of the system's, and their throw-away signing key in place of the
  // release key. Release builds never read these variables.
  const char* ca = std::getenv("KELMO_TEST_UPDATE_CA");
  const char* key = std::getenv("KELMO_TEST_UPDATE_PUBKEY");
  if (ca != nullptr || key != nullptr) {
    kelmo::updater::CheckOptions options;
    options.ca_file = ca != nullptr ? ca : "";
    options.public_key = key != nullptr ? key : "";
    kelmo::set_update_check_options(std::move(options));
  }
#endif
#ifdef KELMO_TEST_SYNC_INTERVAL
  // Test builds only: the soak runs the sync worker every KELMO_TEST_SYNC_INTERVAL_MS
  // milliseconds instead of every 15 seconds. Release builds never read this variable.
  if (const char* interval = std::getenv("KELMO_TEST_SYNC_INTERVAL_MS")) {
    kelmo::sync::WorkerOptions options;
    options.interval = std::chrono::milliseconds(std::strtoll(interval, nullptr, 10));
    if (options.interval.count() > 0) kelmo::set_sync_worker_options(std::move(options));
  }
#endif
  kelmo::run();
}
