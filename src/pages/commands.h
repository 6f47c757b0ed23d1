// The page commands: storing pages fetched from the service, reading them back offline,
// searching, prefetch bookkeeping, the page-cache budget and local page edits.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/pool.h"
#include "pages/page_cache.h"
#include "records/page_records.h"
#include "support/result.h"

namespace kelmo::pages {

// Answers the ids of the pages whose content the page-cache eviction dropped.
Result<std::vector<std::string>> cache_page(db::DbPool& db, ActivePageState& active,
                                            const records::PageRecord& page);
// `pages` must be the workspace's whole list: clean pages it does not name are deleted, and an
// empty list deletes all of them. Pages with local edits are kept. Answers evicted ids as
// cache_page does.
Result<std::vector<std::string>> cache_pages(db::DbPool& db, ActivePageState& active,
                                             const std::string& workspace_id,
                                             const std::vector<records::PageRecord>& pages);
// Follows the same replacement rule with summaries, but runs no eviction afterwards.
Status cache_page_meta(db::DbPool& db, const std::string& workspace_id,
                       const std::vector<records::PageSummaryRecord>& summaries);

Result<records::PageRecord> get_cached_page(db::DbPool& db, const std::string& page_id);
Result<std::vector<records::PageRecord>> get_cached_pages(db::DbPool& db,
                                                          const std::string& workspace_id);
Result<std::vector<records::PageSummaryRecord>> get_cached_page_summaries(
    db::DbPool& db, const std::string& workspace_id);
// Finds titles that contain `query` literally, wildcards included, ignoring case; at most 50 hits,
// sorted by title.
Result<std::vector<records::SearchHit>> search_cached_pages(db::DbPool& db,
                                                            const std::string& workspace_id,
                                                            const std::string& query);

Result<std::vector<records::PrefetchCandidate>> get_prefetch_candidates(
    db::DbPool& db, const std::string& workspace_id);
// Raises the page's count of failed attempts and stamps the time; `error` is only logged.
Status record_prefetch_failure(db::DbPool& db, const std::string& page_id,
                               const std::string& error);

// Also makes this the page that evictions spare. An empty id is refused.
Status mark_page_viewed(db::DbPool& db, ActivePageState& active, const std::string& page_id);
// This and record_db_bytes refuse negative counts and leave any eviction to a later call.
Status record_yjs_state_bytes(db::DbPool& db, const std::string& page_id, std::int64_t bytes);
Status record_db_bytes(db::DbPool& db, const std::string& page_id, std::int64_t bytes);
// The bytes left in the budget that all workspaces share, 0 once it is used up.
Result<std::int64_t> get_page_cache_headroom(db::DbPool& db);
// Does nothing until the total exceeds the maximum: at 45,000,000 bytes, above the low-water mark
// but within the budget, no page is cleared.
Result<std::vector<std::string>> evict_page_cache(db::DbPool& db, ActivePageState& active);
Result<records::PageCacheStats> get_page_cache_stats(db::DbPool& db);

// Stores an empty page of type 'document', marked as locally edited, and answers it as stored. A
// page that already has this id is replaced.
Result<records::PageRecord> create_page_locally(db::DbPool& db, const std::string& page_id,
                                                const std::string& workspace_id,
                                                const std::string& title, const std::string& icon,
                                                const std::optional<std::string>& parent_id,
                                                const std::string& created_by);
// Changes only the fields the patch gives; a true `clear_parent` wins over `parent_id`.
Result<records::PageRecord> update_page_locally(db::DbPool& db, const std::string& page_id,
                                                const records::PagePatch& params);
Status delete_page_locally(db::DbPool& db, const std::string& page_id);

}  // namespace kelmo::pages
