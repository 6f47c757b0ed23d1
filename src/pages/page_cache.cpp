#include "pages/page_cache.h"

#include <algorithm>
#include <utility>

#include "db/migrations.h"
#include "db/table_kit.h"
#include "log/log.h"

namespace kelmo::pages {

namespace {

constexpr std::string_view kLogTarget = "kelmo_desktop_lib::page_cache";

// The schema's triggers keep this row equal to the sum of content_bytes + yjs_state_bytes +
// db_bytes over every page, so a store reads one row however many pages are cached.
constexpr std::string_view KEPT_TOTAL_SQL = "SELECT bytes FROM page_cache_total WHERE id = 0";
// The sum itself, for a file that lacks the kept total (one another program wrote).
constexpr std::string_view SUMMED_TOTAL_SQL =
    "SELECT COALESCE(SUM(content_bytes + yjs_state_bytes + db_bytes), 0) FROM pages";

// `dirty = 0` again here: an offline edit may have committed since the candidates were read,
// and its content must survive.
constexpr std::string_view CLEAR_SQL =
    "UPDATE pages SET content = NULL, content_bytes = 0, yjs_state_bytes = 0, db_bytes = 0,\n"
    "                 cached_for = NULL\n"
    "         WHERE id = ?1 AND dirty = 0";

struct Candidate {
  std::string id;
  std::int64_t bytes = 0;
};

struct Evicted {
  std::vector<std::string> ids;
  std::int64_t freed = 0;
};

Result<Evicted> evict(db::Connection& conn, const std::optional<std::string>& spared) {
  auto total = total_cached_bytes(conn);
  if (!total) return std::unexpected(std::move(total.error()));
  if (*total <= MAX_PAGE_CACHE_BYTES) return Evicted{};

  auto candidates = conn.query_all(EVICTION_CANDIDATES_SQL, {spared},
                                   [](const db::Row& row) -> Result<Candidate> {
                                     Candidate candidate;
                                     auto read = row.read_into(&candidate.id, &candidate.bytes);
                                     if (!read) return std::unexpected(std::move(read.error()));
                                     return candidate;
                                   });
  if (!candidates) return std::unexpected(std::move(candidates.error()));

  auto clear = conn.prepare(CLEAR_SQL);
  if (!clear) return std::unexpected(std::move(clear.error()));

  const std::int64_t target = *total - PAGE_CACHE_LOW_WATER_BYTES;
  Evicted evicted;
  for (auto& candidate : *candidates) {
    if (evicted.freed >= target) break;
    clear->reset();
    if (auto bound = clear->bind(1, candidate.id); !bound) {
      return std::unexpected(std::move(bound.error()));
    }
    if (auto done = clear->step(); !done) return std::unexpected(std::move(done.error()));
    if (conn.changes() == 0) continue;  // became dirty, or gone, since it was read
    evicted.freed += candidate.bytes;
    evicted.ids.push_back(std::move(candidate.id));
  }
  return evicted;
}

}  // namespace

Result<std::int64_t> total_cached_bytes(db::Connection& conn) {
  auto additions = db::schema_additions(conn);
  if (!additions) return std::unexpected(std::move(additions.error()));
  // Read after every store: kept prepared.
  auto query = conn.prepare_kept(additions->page_cache_total ? KEPT_TOTAL_SQL : SUMMED_TOTAL_SQL);
  if (!query) return std::unexpected(std::move(query.error()));
  auto total = query->first_row(db::first_column<std::int64_t>);
  if (!total) return total;
  return std::max<std::int64_t>(*total, 0);
}

std::optional<std::string> active_page_id(ActivePageState& active) {
  auto copy = active.page_id.try_with_lock([](const std::optional<std::string>& id) { return id; });
  if (!copy) return std::nullopt;
  return std::move(*copy);
}

std::vector<std::string> evict_page_cache_if_needed(db::DbPool& pool,
                                                    const std::optional<std::string>& spared) {
  auto conn = pool.get();
  if (!conn) {
    LOG_ERROR("page_cache: pool unavailable for eviction: {}", conn.error());
    return {};
  }
  auto evicted = evict(**conn, spared);
  if (!evicted) {
    LOG_ERROR("page_cache: eviction failed: {}", evicted.error());
    return {};
  }
  if (evicted->freed > 0) {
    LOG_INFO("page_cache: evicted {} pages, freeing {} bytes", evicted->ids.size(), evicted->freed);
  }
  return std::move(evicted->ids);
}

}  // namespace kelmo::pages
