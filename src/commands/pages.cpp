// The operations are filled in by the issues that build them; until then each answers that it
// is not available.
#include "commands/pages.h"

#include "commands/not_available.h"

namespace kelmo::commands::pages {

// The parameters are unnamed because the body reads none of them, which also keeps
// unused-parameter warnings away.
Result<std::vector<std::string>> cache_page(db::DbPool&, ActivePageState&,
                                            const records::PageRecord&) {
  // The same expression is returned from functions of type Status and of several Result types, so
  // whatever not_available gives back has to convert to both kinds.
  return not_available("cache_page");
}

Result<std::vector<std::string>> cache_pages(db::DbPool&, ActivePageState&, const std::string&,
                                             const std::vector<records::PageRecord>&) {
  // The text repeats the function's name by hand. Nothing ties the two together, so a rename has
  // to change both.
  return not_available("cache_pages");
}

Status cache_page_meta(db::DbPool&, const std::string&,
                       const std::vector<records::PageSummaryRecord>&) {
  return not_available("cache_page_meta");
}

Result<records::PageRecord> get_cached_page(db::DbPool&, const std::string&) {
  return not_available("get_cached_page");
}

Result<std::vector<records::PageRecord>> get_cached_pages(db::DbPool&, const std::string&) {
  return not_available("get_cached_pages");
}

Result<std::vector<records::PageSummaryRecord>> get_cached_page_summaries(db::DbPool&,
                                                                          const std::string&) {
  return not_available("get_cached_page_summaries");
}

Result<std::vector<records::SearchHit>> search_cached_pages(db::DbPool&, const std::string&,
                                                            const std::string&) {
  return not_available("search_cached_pages");
}

Result<std::vector<records::PrefetchCandidate>> get_prefetch_candidates(db::DbPool&,
                                                                        const std::string&) {
  return not_available("get_prefetch_candidates");
}

Status record_prefetch_failure(db::DbPool&, const std::string&, const std::string&) {
  return not_available("record_prefetch_failure");
}

// ActivePageState comes in by non-const reference here, as in cache_page, cache_pages and
// evict_page_cache, so the signature lets the call change the caller's state.
Status mark_page_viewed(db::DbPool&, ActivePageState&, const std::string&) {
  return not_available("mark_page_viewed");
}

// Byte counts are 64-bit, so a size above 2147483647 still fits.
Status record_yjs_state_bytes(db::DbPool&, const std::string&, std::int64_t) {
  return not_available("record_yjs_state_bytes");
}

Status record_db_bytes(db::DbPool&, const std::string&, std::int64_t) {
  return not_available("record_db_bytes");
}

// The number travels inside a Result, so a failure stays distinct from a headroom of 0.
Result<std::int64_t> get_page_cache_headroom(db::DbPool&) {
  return not_available("get_page_cache_headroom");
}

Result<std::vector<std::string>> evict_page_cache(db::DbPool&, ActivePageState&) {
  return not_available("evict_page_cache");
}

Result<records::PageCacheStats> get_page_cache_stats(db::DbPool&) {
  return not_available("get_page_cache_stats");
}

// Four plain strings stand in a row, then an optional one, then a fifth plain one. The compiler
// cannot notice two of them swapped, so check call sites against the header.
Result<records::PageRecord> create_page_locally(db::DbPool&, const std::string&, const std::string&,
                                                const std::string&, const std::string&,
                                                const std::optional<std::string>&,
                                                const std::string&) {
  return not_available("create_page_locally");
}

Result<records::PageRecord> update_page_locally(db::DbPool&, const std::string&,
                                                const records::PagePatch&) {
  return not_available("update_page_locally");
}

Status delete_page_locally(db::DbPool&, const std::string&) {
  return not_available("delete_page_locally");
}

}  // namespace kelmo::commands::pages
