// The file commands: cached workspace files and pending uploads (contents in base64), the
// file-cache budget, and rewriting upload addresses in cached page content.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/pool.h"
#include "records/file_records.h"
#include "shell/app.h"
#include "support/result.h"

namespace kelmo::files {

Status cache_file_data(const shell::AppHandle& app, db::DbPool& db, const std::string& file_id,
                       std::string_view data_base64, const std::string& filename,
                       const std::string& content_type, const std::string& server_url,
                       const std::optional<std::string>& page_id);
Status save_pending_upload(const shell::AppHandle& app, db::DbPool& db, const std::string& temp_id,
                           std::string_view data_base64, const std::string& filename,
                           const std::string& content_type);
// Answers the file's bytes in base64.
Result<std::string> read_pending_upload(const shell::AppHandle& app, db::DbPool& db,
                                        const std::string& temp_id);
Status delete_pending_upload(const shell::AppHandle& app, db::DbPool& db,
                             const std::string& temp_id);
Result<records::FileCacheStats> get_file_cache_stats(db::DbPool& db);
Result<std::vector<records::CachedFileUrl>> list_cached_file_urls(db::DbPool& db);
Status evict_file_cache(const shell::AppHandle& app, db::DbPool& db);
// Answers the number of pages changed.
Result<std::int64_t> rewrite_file_urls_in_pages(db::DbPool& db, const std::string& old_url,
                                                const std::string& new_url);

}  // namespace kelmo::files
