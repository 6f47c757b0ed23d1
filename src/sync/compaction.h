// Queue compaction: before a replay, entities that were created and deleted while offline
// leave the queue together with their local rows, and several pending updates of one entity
// become one. It never talks to the service and never changes an entry's status.
#pragma once

#include <cstdint>

#include "db/connection.h"
#include "support/result.h"

namespace kelmo::sync {

// Runs on `conn` (which must be in no transaction) and answers the number of entries removed.
// It reads the queue once and finds its groups in memory, then changes them by primary key in
// short write transactions of its own. Once another connection has written to the database
// since the read, each transaction re-checks the groups it changes against the queue as it is
// then; so edits made meanwhile are never kept waiting long, and are never lost. A failure answers the database
// error: the transaction it happened in changed nothing, and the groups changed before it stay
// changed, each whole.
Result<std::int64_t> compact_queue(db::Connection& conn);

}  // namespace kelmo::sync
