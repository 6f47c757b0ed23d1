#include "files/commands.h"

#include <filesystem>

#include "files/eviction.h"
#include "files/file_store.h"
#include "files/storage.h"
#include "log/log.h"
#include "support/base64.h"

namespace kelmo::files {

namespace {

constexpr std::string_view kLogTarget = "kelmo_desktop_lib::commands::files";

// What a writer stores in its row once the file is on disk.
struct WrittenFile {
  std::string name;
  std::int64_t size = 0;
  std::filesystem::path data_dir;
};

// Where a writer puts its file (a folder below the files folder), and whether the name it forms
// is also the file's id: a cached file is asked for through the scheme by its name, so that
// name must be an id the scheme accepts ("." and "png" make "..png", which it never serves).
struct Destination {
  std::string_view folder;
  bool name_is_id;
};
constexpr Destination kCachedFile{"", true};
constexpr Destination kPendingUpload{"pending", false};

// The steps both writers share, in order: decode the bytes, find the data folder, make sure
// the folders are there, form the name from `id` and `filename`, and write the file into its
// folder. A refusal at any step leaves no file.
Result<WrittenFile> write_decoded_file(const shell::AppHandle& app, const std::string& id,
                                       std::string_view data_base64, const std::string& filename,
                                       Destination destination) {
  auto bytes = base64_decode_checked(data_base64);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  auto data_dir = app.paths().app_data_dir();
  if (!data_dir) return std::unexpected(std::move(data_dir.error()));
  if (auto dirs = ensure_file_cache_dirs(*data_dir); !dirs) return std::unexpected(dirs.error());
  auto name = cached_file_name(id, filename);
  if (!name) return std::unexpected(std::move(name.error()));
  if (destination.name_is_id && !is_acceptable_file_id(*name)) {
    return fail("invalid file name: {}", *name);
  }
  if (auto written = write_file_atomically(files_dir(*data_dir), destination.folder, *name, *bytes);
      !written) {
    return std::unexpected(written.error());
  }
  return WrittenFile{std::move(*name), static_cast<std::int64_t>(bytes->size()),
                     std::move(*data_dir)};
}

Result<records::CachedFileUrl> row_to_cached_file_url(const db::Row& row) {
  records::CachedFileUrl url;
  std::string id;
  if (auto read = row.read_into(&url.server_url, &id); !read) {
    return std::unexpected(std::move(read.error()));
  }
  url.local_url = fmt::format("kelmo-local://localhost/{}", id);
  return url;
}

}  // namespace

Status cache_file_data(const shell::AppHandle& app, db::DbPool& db, const std::string& file_id,
                       std::string_view data_base64, const std::string& filename,
                       const std::string& content_type, const std::string& server_url,
                       const std::optional<std::string>& page_id) {
  auto file = write_decoded_file(app, file_id, data_base64, filename, kCachedFile);
  if (!file) return std::unexpected(std::move(file.error()));
  auto stored = db.with_connection([&](db::Connection& conn) -> Status {
    auto inserted = conn.execute(
        "INSERT OR REPLACE INTO cached_files\n"
        "             (id, local_path, filename, content_type, size_bytes, server_url, cached_at,\n"
        "              last_accessed_at, page_id)\n"
        "             VALUES (?1, ?2, ?3, ?4, ?5, ?6, datetime('now'), datetime('now'), ?7)",
        {file->name, file->name, filename, content_type, file->size, server_url, page_id});
    if (!inserted) return std::unexpected(std::move(inserted.error()));
    return {};
  });
  if (!stored) return stored;
  // The connection is back in the pool first: a thread that holds one and waits for a second
  // can starve the pool when several stores run at once.
  evict_file_cache_if_needed(db, file->data_dir);
  return {};
}

Status save_pending_upload(const shell::AppHandle& app, db::DbPool& db, const std::string& temp_id,
                           std::string_view data_base64, const std::string& filename,
                           const std::string& content_type) {
  auto file = write_decoded_file(app, temp_id, data_base64, filename, kPendingUpload);
  if (!file) return std::unexpected(std::move(file.error()));
  const std::string local_path = "pending/" + file->name;
  return db.with_connection([&](db::Connection& conn) -> Status {
    auto inserted = conn.execute(
        "INSERT OR REPLACE INTO cached_files\n"
        "             (id, local_path, filename, content_type, size_bytes, server_url, cached_at)\n"
        "             VALUES (?1, ?2, ?3, ?4, ?5, '', datetime('now'))",
        {temp_id, local_path, filename, content_type, file->size});
    if (!inserted) return std::unexpected(std::move(inserted.error()));
    return {};
  });
}

Result<std::string> read_pending_upload(const shell::AppHandle& app, db::DbPool& db,
                                        const std::string& temp_id) {
  return db.with_connection([&](db::Connection& conn) -> Result<std::string> {
    auto local_path = cached_file_local_path(conn, temp_id);
    if (!local_path) return fail("pending file not found: {}", local_path.error());
    auto data_dir = app.paths().app_data_dir();
    if (!data_dir) return std::unexpected(std::move(data_dir.error()));
    auto bytes = read_stored_file(files_dir(*data_dir), *local_path);
    if (!bytes) return fail("failed to read pending file: {}", bytes.error());
    return base64_encode(*bytes);
  });
}

Status delete_pending_upload(const shell::AppHandle& app, db::DbPool& db,
                             const std::string& temp_id) {
  return db.with_connection([&](db::Connection& conn) -> Status {
    // A row that cannot be found only means there is no file to remove.
    if (auto local_path = cached_file_local_path(conn, temp_id)) {
      auto data_dir = app.paths().app_data_dir();
      if (!data_dir) return std::unexpected(std::move(data_dir.error()));
      const auto folder = files_dir(*data_dir);
      if (auto removed = remove_stored_file(folder, *local_path); !removed) {
        LOG_WARN("files: failed to remove pending upload {}: {}",
                 stored_path_text(folder, *local_path), removed.error());
      }
    }
    return delete_cached_file_row(conn, temp_id);
  });
}

Result<records::FileCacheStats> get_file_cache_stats(db::DbPool& db) {
  return db.with_connection([](db::Connection& conn) -> Result<records::FileCacheStats> {
    return conn.query_row("SELECT COALESCE(SUM(size_bytes), 0), COUNT(*) FROM cached_files", {},
                          [](const db::Row& row) -> Result<records::FileCacheStats> {
                            records::FileCacheStats stats;
                            stats.max_bytes = static_cast<std::int64_t>(MAX_FILE_CACHE_BYTES);
                            if (auto read = row.read_into(&stats.total_bytes, &stats.file_count);
                                !read) {
                              return std::unexpected(std::move(read.error()));
                            }
                            return stats;
                          });
  });
}

Result<std::vector<records::CachedFileUrl>> list_cached_file_urls(db::DbPool& db) {
  return db.with_connection([](db::Connection& conn) {
    return conn.query_all(
        "SELECT server_url, id FROM cached_files WHERE server_url IS NOT NULL AND server_url != ''",
        {}, row_to_cached_file_url);
  });
}

Status evict_file_cache(const shell::AppHandle& app, db::DbPool& db) {
  auto data_dir = app.paths().app_data_dir();
  if (!data_dir) return std::unexpected(std::move(data_dir.error()));
  evict_file_cache_if_needed(db, *data_dir);
  return {};
}

Result<std::int64_t> rewrite_file_urls_in_pages(db::DbPool& db, const std::string& old_url,
                                                const std::string& new_url) {
  return db.with_connection([&](db::Connection& conn) {
    return conn.execute(
        "UPDATE pages SET content = REPLACE(content, ?1, ?2)\n"
        "             WHERE content IS NOT NULL AND instr(content, ?1) > 0",
        {old_url, new_url});
  });
}

}  // namespace kelmo::files
