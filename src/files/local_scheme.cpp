#include "files/local_scheme.h"

#include <array>
#include <filesystem>
#include <system_error>

#include "db/pool.h"
#include "files/file_store.h"
#include "files/storage.h"
#include "log/log.h"
#include "support/ascii.h"
#include "support/uri_parts.h"

namespace kelmo::files {

namespace {

constexpr std::string_view kLogTarget = "kelmo_desktop_lib::protocol";
constexpr std::string_view kFileCacheTarget = "kelmo_desktop_lib::file_cache";

struct ExtensionType {
  std::string_view extension;
  std::string_view type;
};

constexpr std::array kPendingTypes{
    ExtensionType{"jpg", "image/jpeg"},        ExtensionType{"jpeg", "image/jpeg"},
    ExtensionType{"png", "image/png"},         ExtensionType{"gif", "image/gif"},
    ExtensionType{"webp", "image/webp"},       ExtensionType{"svg", "image/svg+xml"},
    ExtensionType{"pdf", "application/pdf"},   ExtensionType{"mp4", "video/mp4"},
    ExtensionType{"webm", "video/webm"},       ExtensionType{"mp3", "audio/mpeg"},
    ExtensionType{"ogg", "audio/ogg"},         ExtensionType{"txt", "text/plain"},
    ExtensionType{"htm", "text/html"},         ExtensionType{"html", "text/html"},
    ExtensionType{"json", "application/json"}, ExtensionType{"zip", "application/zip"},
};

bool is_accepted_address(const UriParts& uri) {
  if (!uri.scheme) return false;
  if (*uri.scheme == "kelmo-local") return !uri.host || *uri.host == "localhost";
  if (*uri.scheme == "http" || *uri.scheme == "https") {
    return uri.host && *uri.host == "kelmo-local.localhost";
  }
  return false;
}

// Header values may hold a tab and any byte from the blank up, except DEL.
bool is_header_value(std::string_view value) {
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

// Whether a file of the `pending` folder is the upload of `id`: its name is the id itself or
// the id, '.', and an extension (which never holds a '.'). A bare prefix would let "t1" serve
// "t12.png".
bool is_pending_file_of(std::string_view name, std::string_view id) {
  if (name == id) return true;
  if (!name.starts_with(id) || name.size() <= id.size() || name[id.size()] != '.') return false;
  return name.find('.', id.size() + 1) == std::string_view::npos;
}

shell::SchemeResponse serve_pending_upload(const std::filesystem::path& data_dir,
                                           std::string_view id) {
  std::error_code ec;
  std::filesystem::directory_iterator entries(pending_dir(data_dir), ec);
  if (ec) return not_found_response();
  for (; entries != std::filesystem::directory_iterator(); entries.increment(ec)) {
    if (ec) break;
    const std::string name = entries->path().filename().string();
    if (!is_pending_file_of(name, id)) continue;
    // Read from the files folder down, so that a `pending` that is a link is refused too.
    auto bytes = read_stored_file(files_dir(data_dir), "pending/" + name);
    if (!bytes) {
      LOG_WARN("protocol: failed to read pending file {}: {}", name, bytes.error());
      return not_found_response();
    }
    return file_response(std::move(*bytes), pending_file_content_type(name));
  }
  return not_found_response();
}

struct FoundRow {
  std::string local_path;
  std::string content_type;
};

// Serves the file from the row or from the pending folder; `conn` stays checked out until the
// answer is built.
shell::SchemeResponse serve_with_connection(db::Connection& conn,
                                            const std::filesystem::path& data_dir,
                                            const std::string& id) {
  auto row =
      conn.query_row("SELECT local_path, content_type FROM cached_files WHERE id = ?1", {id},
                     [](const db::Row& r) -> Result<FoundRow> {
                       FoundRow found;
                       if (auto read = r.read_into(&found.local_path, &found.content_type); !read) {
                         return std::unexpected(std::move(read.error()));
                       }
                       return found;
                     });
  if (!row) return serve_pending_upload(data_dir, id);

  // Stamped before the read, so that the eviction orders by use even when the file is gone.
  if (auto stamped = conn.execute(
          "UPDATE cached_files SET last_accessed_at = datetime('now') WHERE id = ?1", {id});
      !stamped) {
    KELMO_LOG(log::Level::Warn, kFileCacheTarget, "file_cache: failed to stamp access on {}: {}",
              id, stamped.error());
  }
  const auto folder = files_dir(data_dir);
  auto bytes = read_stored_file(folder, row->local_path);
  if (!bytes) {
    LOG_WARN("protocol: cached file missing on disk {}: {}",
             stored_path_text(folder, row->local_path), bytes.error());
    return not_found_response();
  }
  return file_response(std::move(*bytes), row->content_type);
}

}  // namespace

shell::SchemeResponse file_response(std::string bytes, std::string_view content_type) {
  if (!is_header_value(content_type)) return not_found_response();
  return shell::SchemeResponse{
      200,
      {{"Content-Type", std::string(content_type)}, {"Access-Control-Allow-Origin", "*"}},
      std::move(bytes)};
}

shell::SchemeResponse not_found_response() {
  return shell::SchemeResponse{404, {{"Content-Type", "text/plain"}}, "not found"};
}

// The URI comes from the page: its control characters are escaped so that it stays on its line.
std::string display_request_uri(const shell::SchemeRequest& request) {
  return log::escape_controls(request.uri);
}

std::string_view pending_file_content_type(std::string_view name) {
  const auto dot = name.rfind('.');
  const std::string_view extension = dot == std::string_view::npos ? name : name.substr(dot + 1);
  for (const auto& known : kPendingTypes) {
    if (ascii::equals_ignoring_case(extension, known.extension)) return known.type;
  }
  return "application/octet-stream";
}

shell::SchemeResponse serve_local_file(const shell::AppHandle& app,
                                       const shell::SchemeRequest& request) {
  const UriParts uri = split_uri(request.uri);
  std::string_view id = uri.path;
  while (id.starts_with('/')) id.remove_prefix(1);
  if (!is_accepted_address(uri) || !is_acceptable_file_id(id)) {
    LOG_WARN("protocol: rejected kelmo-local URI {}", display_request_uri(request));
    return not_found_response();
  }

  auto pool = app.try_state<db::DbPool>();
  if (!pool) return not_found_response();
  auto conn = pool->get();
  if (!conn) {
    LOG_ERROR("protocol: db pool unavailable: {}", conn.error());
    return not_found_response();
  }
  auto data_dir = app.paths().app_data_dir();
  if (!data_dir) {
    LOG_ERROR("protocol: app data dir unavailable: {}", data_dir.error());
    return not_found_response();
  }
  return serve_with_connection(**conn, *data_dir, std::string(id));
}

void handle_local_file_request(shell::AppHandle app, shell::SchemeRequest request,
                               shell::SchemeResponder responder) {
  // serve_local_file gives its connection back before the answer goes out.
  responder.respond(serve_local_file(app, request));
}

}  // namespace kelmo::files
