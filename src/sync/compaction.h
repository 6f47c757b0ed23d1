// Queue compaction: before a replay, entities that were created and deleted while offline
// leave the queue together with their local rows, and several pending updates of one entity
// become one. It never talks to the service and never changes an entry's status.
#pragma once

#include <cstdint>

#include "db/connection.h"
#include "support/result.h"

namespace kelmo::sync {

// Runs in one transaction of its own on `conn` (which must be in none) and answers the number
// of entries removed. Any failure rolls everything back and answers the database error.
Result<std::int64_t> compact_queue(db::Connection& conn);

}  // namespace kelmo::sync
