// The sync worker: the background loop that watches the service and the queue of local edits,
// and the `sync-status` event it shares with the queue commands.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "shell/app.h"
#include "sync/queue.h"
#include "sync/service.h"

namespace kelmo::sync {

// The sleep that opens every cycle, the first one included.
inline constexpr std::chrono::milliseconds SYNC_INTERVAL{15'000};
// The overall limit of each health request, from connecting until the answer.
inline constexpr std::chrono::milliseconds HEALTH_CHECK_TIMEOUT{10'000};

// Sends `sync-status` ({"status","pending","failed","conflicts"}) to every webview. A failed
// delivery is logged; the caller never sees it.
void emit_sync_status(const shell::AppHandle& app, std::string_view status,
                      const sync::QueueCounts& counts);

// Waits `interval`, then calls `wake` (from any point of the worker's thread; the worker
// runs the next cycle from its own loop). A sleep that never calls `wake` ends the worker.
using Sleep = std::function<void(std::chrono::milliseconds interval, std::function<void()> wake)>;

// What a test may change; the program always runs with the defaults.
struct WorkerOptions {
  std::chrono::milliseconds interval = SYNC_INTERVAL;
  std::chrono::milliseconds health_timeout = HEALTH_CHECK_TIMEOUT;
  Sleep sleep;  // empty: a timer of the worker's own loop
};

// The body of the sync worker's own thread: builds a single-threaded loop and runs the cycles
// on it. Returns only when the loop or its HTTP client cannot be built (logged at error
// level), when an injected sleep stops waking it, or once an end was asked for (no cycle starts
// after that).
void run_sync_worker(shell::AppHandle app);
void run_sync_worker(shell::AppHandle app, WorkerOptions options);

}  // namespace kelmo::sync
