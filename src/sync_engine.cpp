#include "sync_engine.h"

#include <chrono>
#include <thread>

#include "log/log.h"

namespace kelmo::sync_engine {

namespace {
constexpr std::string_view kLogTarget = "kelmo_desktop_lib::sync_engine";
}  // namespace

void run_sync_worker(shell::AppHandle app) {
  (void)app;
  // The health probe and queue reports are not built yet; the thread only holds its place.
  LOG_INFO("sync: worker started");
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

}  // namespace kelmo::sync_engine
