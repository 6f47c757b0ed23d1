// The page-cache budget: every page counts content_bytes + yjs_state_bytes + db_bytes against
// one budget, and the eviction drops the content of the least recently viewed clean pages
// until the total is back at the low-water mark, sparing the page on screen.
//
// Thread-safety: every function may be called from any thread. Evictions are not serialised;
// two that overlap each clear what they find and report only the rows their own statements
// changed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/connection.h"
#include "db/pool.h"
#include "support/guarded.h"
#include "support/result.h"

namespace kelmo::pages {

// The id of the page on screen, if any: a managed state, which the eviction spares.
struct ActivePageState {
  Guarded<std::optional<std::string>> page_id;
};

inline constexpr std::int64_t MAX_PAGE_CACHE_BYTES = 52428800;        // 50 MiB
inline constexpr std::int64_t PAGE_CACHE_LOW_WATER_BYTES = 41943040;  // 40 MiB

// The clean pages that hold counted bytes, in the order the eviction clears them, sparing ?1
// when it is not NULL. Never viewed (NULL) sorts first; the texts compare byte by byte whatever
// their form. The schema keeps an index that answers it without reading any page's row; a file
// without that index answers it from the table.
inline constexpr std::string_view EVICTION_CANDIDATES_SQL =
    "SELECT id, content_bytes + yjs_state_bytes + db_bytes AS bytes\n"
    "         FROM pages\n"
    "         WHERE dirty = 0\n"
    "           AND content_bytes + yjs_state_bytes + db_bytes > 0\n"
    "           AND (?1 IS NULL OR id != ?1)\n"
    "         ORDER BY last_viewed_at ASC, updated_at ASC";

// The sum of the counted bytes of every page of every workspace, 0 for an empty table; a
// negative sum (only possible through rows written by hand) counts as 0. Read from the total
// that the schema keeps beside the pages, so it costs the same whatever the cache holds; a file
// without it (db::schema_additions, looked for once per connection) is summed page by page.
Result<std::int64_t> total_cached_bytes(db::Connection& conn);

// A copy of the id of the page on screen; none when no page is open or the lock is poisoned.
std::optional<std::string> active_page_id(ActivePageState& active);

// When the total is above MAX_PAGE_CACHE_BYTES, clears the content, the three byte counts and
// `cached_for` of clean pages that hold counted bytes, never viewed first, then oldest view,
// then oldest update, one statement each, until PAGE_CACHE_LOW_WATER_BYTES is reached or no
// candidate is left. `spared` (the page on screen) is never cleared, nor is a page that has
// local edits, also one that got them after the candidates were read.
//
// Answers the ids of the pages cleared, in the order cleared. Never fails: it checks out a
// connection of its own, and when that or a statement fails it logs the error and answers an
// empty list (pages cleared before the failure stay cleared).
std::vector<std::string> evict_page_cache_if_needed(db::DbPool& pool,
                                                    const std::optional<std::string>& spared);

}  // namespace kelmo::pages
