// The answer objects of the file commands.
#pragma once

#include <cstdint>
#include <string>

#include "records/codec.h"

namespace kelmo::records {

struct FileCacheStats {
  std::int64_t total_bytes = 0;
  std::int64_t file_count = 0;
  std::int64_t max_bytes = 0;
};

template <>
struct RecordCodec<FileCacheStats> {
  using R = FileCacheStats;
  static constexpr auto codec =
      record<R>("FileCacheStats", field(&R::total_bytes, "total_bytes"),
                field(&R::file_count, "file_count"), field(&R::max_bytes, "max_bytes"));
};

// A cached file's service address and the kelmo-local address that serves the local copy.
struct CachedFileUrl {
  std::string server_url;
  std::string local_url;
};

template <>
struct RecordCodec<CachedFileUrl> {
  using R = CachedFileUrl;
  static constexpr auto codec = record<R>("CachedFileUrl", field(&R::server_url, "server_url"),
                                          field(&R::local_url, "local_url"));
};

}  // namespace kelmo::records
