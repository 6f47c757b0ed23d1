#include "files/eviction.h"

#include <algorithm>
#include <vector>

#include "files/file_store.h"
#include "files/storage.h"
#include "log/log.h"

namespace kelmo::files {

namespace {

constexpr std::string_view kLogTarget = "kelmo_desktop_lib::file_cache";

constexpr std::string_view TOTAL_SQL = "SELECT COALESCE(SUM(size_bytes), 0) FROM cached_files";

// Every row but the pending uploads, least recently used first. substr() rather than LIKE,
// which would ignore case.
constexpr std::string_view CANDIDATES_SQL =
    "SELECT id, local_path, size_bytes FROM cached_files\n"
    "         WHERE NOT (server_url = '' AND substr(local_path, 1, 8) = 'pending/')\n"
    "         ORDER BY COALESCE(last_accessed_at, cached_at) ASC";

std::uint64_t non_negative(std::int64_t value) {
  return static_cast<std::uint64_t>(std::max<std::int64_t>(value, 0));
}

// Removes what it can; a failed row deletion stops the run with its error.
Result<std::uint64_t> evict(db::Connection& conn, const std::filesystem::path& data_dir) {
  auto total =
      conn.query_row(TOTAL_SQL, {}, [](const db::Row& row) { return row.get<std::int64_t>(0); });
  if (!total) return std::unexpected(std::move(total.error()));
  const std::uint64_t total_bytes = non_negative(*total);
  if (total_bytes <= MAX_FILE_CACHE_BYTES) return 0;

  // Read whole before anything goes: the deletions below must not disturb the reading.
  auto candidates = conn.query_all(CANDIDATES_SQL, {}, next_eviction_candidate);
  if (!candidates) return std::unexpected(std::move(candidates.error()));

  const auto folder = files_dir(data_dir);
  const std::uint64_t to_free = total_bytes - FILE_CACHE_LOW_WATER_BYTES;
  std::uint64_t freed = 0;
  for (const auto& candidate : *candidates) {
    if (freed >= to_free) break;
    // A file that stays is no longer known to any row; the budget counts rows, so it is freed
    // all the same.
    if (auto removed = remove_stored_file(folder, candidate.local_path); !removed) {
      LOG_WARN("file_cache: failed to remove {}: {}",
               stored_path_text(folder, candidate.local_path), removed.error());
    }
    if (auto deleted = delete_cached_file_row(conn, candidate.id); !deleted) {
      return std::unexpected(std::move(deleted.error()));
    }
    freed += candidate.size_bytes;
  }
  return freed;
}

}  // namespace

Result<EvictionCandidate> next_eviction_candidate(const db::Row& row) {
  EvictionCandidate candidate;
  std::int64_t size = 0;
  if (auto read = row.read_into(&candidate.id, &candidate.local_path, &size); !read) {
    return std::unexpected(std::move(read.error()));
  }
  candidate.size_bytes = non_negative(size);
  return candidate;
}

void evict_file_cache_if_needed(db::DbPool& pool, const std::filesystem::path& data_dir) {
  auto conn = pool.get();
  if (!conn) {
    LOG_ERROR("file_cache: pool unavailable for eviction: {}", conn.error());
    return;
  }
  auto freed = evict(**conn, data_dir);
  if (!freed) {
    LOG_ERROR("file_cache: eviction failed: {}", freed.error());
    return;
  }
  if (*freed > 0) LOG_INFO("file_cache: evicted {} bytes of cached files", *freed);
}

}  // namespace kelmo::files
