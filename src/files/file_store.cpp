/*
 * Looks up or deletes one `cached_files` row by id on the caller's connection; the file on disk is
 * left to the caller.
 */
#include "files/file_store.h"

namespace kelmo::files {

Result<std::string> cached_file_local_path(db::Connection& conn, const std::string& id) {
  return conn.query_row("SELECT local_path FROM cached_files WHERE id = ?1", {id},
                        [](const db::Row& row) { return row.get<std::string>(0); });
}

Status delete_cached_file_row(db::Connection& conn, const std::string& id) {
  auto deleted = conn.execute("DELETE FROM cached_files WHERE id = ?1", {id});
  // Only an error counts: the number of rows deleted is dropped, so zero succeeds too.
  if (!deleted) return std::unexpected(deleted.error());
  return {};
}

}  // namespace kelmo::files
