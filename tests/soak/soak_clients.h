// The soak's clients: each works on ids of its own, as one front end would, cycling through
// reads, writes of service data, local edits, compaction, settling and discarding queued
// entries, file writes and reads, and both evictions.
#pragma once

#include <chrono>

#include "soak_bridge.h"

namespace kelmo::soak {

inline constexpr int kClients = 8;

void run_client(Bridge& bridge, int client, std::chrono::steady_clock::time_point deadline);

}  // namespace kelmo::soak
