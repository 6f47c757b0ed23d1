// The libarchive functions that extracting an update calls, reached through pointers into the
// library opened when an update is first installed (see support/shared_library.h): the program
// compiles against libarchive's headers but does not link it, so a start never maps it.
//
// Thread-safety: the loaded table is read-only and shared by every thread.
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include "support/result.h"

namespace kelmo::updater {

// Each function once, without its "archive_" prefix.
#define KELMO_ARCHIVE_FUNCTIONS(X) \
  X(read_new)                      \
  X(read_free)                     \
  X(read_support_filter_gzip)      \
  X(read_support_format_tar)       \
  X(read_open_filename)            \
  X(read_next_header)              \
  X(read_data_block)               \
  X(write_disk_new)                \
  X(write_disk_set_options)        \
  X(write_header)                  \
  X(write_data_block)              \
  X(write_finish_entry)            \
  X(write_close)                   \
  X(write_free)                    \
  X(error_string)                  \
  X(entry_pathname)                \
  X(entry_set_pathname)            \
  X(entry_hardlink)                \
  X(entry_set_hardlink)            \
  X(entry_symlink)                 \
  X(entry_filetype)

struct ArchiveApi {
#define KELMO_ARCHIVE_MEMBER(name) decltype(&::archive_##name) name = nullptr;
  KELMO_ARCHIVE_FUNCTIONS(KELMO_ARCHIVE_MEMBER)
#undef KELMO_ARCHIVE_MEMBER
};

// Opens `soname` and resolves every function of the table; the library stays open for the
// process once it loaded whole. Fails with "cannot load {soname}: {the loader's text}".
Result<ArchiveApi> load_archive_api(const char* soname);

// The table from libarchive (platform::archive_library()), loaded by the first caller; a
// failure is answered again to every later caller.
Result<const ArchiveApi*> libarchive();

}  // namespace kelmo::updater
