// The file-cache budget: every row of `cached_files` counts its `size_bytes`, pending uploads
// included. Above the budget, cached files go least recently used first (last load through
// kelmo-local, else when stored) until the total is back at the low-water mark; pending
// uploads are never removed, only counted.
//
// Thread-safety: may run on any thread, also twice at once; a second run that reaches a file
// the first removed finds it gone and carries on.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "db/connection.h"
#include "db/pool.h"
#include "support/result.h"

namespace kelmo::files {

inline constexpr std::uint64_t MAX_FILE_CACHE_BYTES = 524288000;        // 500 MiB
inline constexpr std::uint64_t FILE_CACHE_LOW_WATER_BYTES = 419430400;  // 400 MiB

// One row that the eviction may remove; a negative size counts as 0.
struct EvictionCandidate {
  std::string id;
  std::string local_path;
  std::uint64_t size_bytes = 0;
};

// Reads a row of the candidate statement (`id`, `local_path`, `size_bytes`).
Result<EvictionCandidate> next_eviction_candidate(const db::Row& row);

// When the total is above MAX_FILE_CACHE_BYTES, removes candidates in order, each file before
// its row, until the freed sizes reach the total minus FILE_CACHE_LOW_WATER_BYTES. Never fails
// its caller: it takes a connection of its own and logs whatever goes wrong.
void evict_file_cache_if_needed(db::DbPool& pool, const std::filesystem::path& data_dir);

}  // namespace kelmo::files
