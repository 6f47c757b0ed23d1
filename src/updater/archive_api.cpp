/*
 * Fills the table of archive functions from a library opened at run time, and keeps the first
 * outcome, success or failure, in a static.
 */
#include "updater/archive_api.h"

#include "support/platform.h"
#include "support/shared_library.h"

namespace kelmo::updater {

Result<ArchiveApi> load_archive_api(const char* soname) {
  return KELMO_LOAD_FUNCTION_TABLE(ArchiveApi, KELMO_ARCHIVE_FUNCTIONS, "archive_", soname);
}

Result<const ArchiveApi*> libarchive() {
  static const Result<ArchiveApi> loaded = load_archive_api(platform::archive_library());
  if (!loaded) return std::unexpected(loaded.error());
  return &*loaded;
}

}  // namespace kelmo::updater
