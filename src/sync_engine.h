// The sync worker: the background loop that watches the service and the queue of local edits.
#pragma once

#include "shell/app.h"

namespace kelmo::sync_engine {

// The body of the sync worker's own thread; never returns.
void run_sync_worker(shell::AppHandle app);

}  // namespace kelmo::sync_engine
