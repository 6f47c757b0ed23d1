// The statements on `cached_files` that more than one user shares: the file commands, the
// eviction and the sync queue's discard of an upload.
//
// Thread-safety: as the connection's (one thread at a time).
#pragma once

#include <string>

#include "db/connection.h"
#include "support/result.h"

namespace kelmo::files {

// The `local_path` of the row with that id; no row fails with "Query returned no rows".
Result<std::string> cached_file_local_path(db::Connection& conn, const std::string& id);

// Deletes the row with that id; a missing row is no error.
Status delete_cached_file_row(db::Connection& conn, const std::string& id);

}  // namespace kelmo::files
