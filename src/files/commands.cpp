// The operations are filled in by the issues that build them; until then each answers that it
// is not available.
#include "files/commands.h"

#include "support/not_available.h"

namespace kelmo::files {

Status cache_file_data(const shell::AppHandle&, db::DbPool&, const std::string&, const std::string&,
                       const std::string&, const std::string&, const std::string&,
                       const std::optional<std::string>&) {
  return not_available("cache_file_data");
}

Status save_pending_upload(const shell::AppHandle&, db::DbPool&, const std::string&,
                           const std::string&, const std::string&, const std::string&) {
  return not_available("save_pending_upload");
}

Result<std::string> read_pending_upload(const shell::AppHandle&, db::DbPool&, const std::string&) {
  return not_available("read_pending_upload");
}

Status delete_pending_upload(const shell::AppHandle&, db::DbPool&, const std::string&) {
  return not_available("delete_pending_upload");
}

Result<records::FileCacheStats> get_file_cache_stats(db::DbPool&) {
  return not_available("get_file_cache_stats");
}

Result<std::vector<records::CachedFileUrl>> list_cached_file_urls(db::DbPool&) {
  return not_available("list_cached_file_urls");
}

Status evict_file_cache(const shell::AppHandle&, db::DbPool&) {
  return not_available("evict_file_cache");
}

Result<std::int64_t> rewrite_file_urls_in_pages(db::DbPool&, const std::string&,
                                                const std::string&) {
  return not_available("rewrite_file_urls_in_pages");
}

}  // namespace kelmo::files
