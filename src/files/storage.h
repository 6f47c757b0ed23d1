// The on-disk file cache: cached workspace files in `files` under the data folder, pending
// uploads in `files/pending`.
#pragma once

#include <filesystem>

#include "support/result.h"

namespace kelmo::files {

// Creates `files` and `files/pending` under `data_dir`, with any missing parents (mode 0777
// before the umask); folders that exist already are fine. The error is the file system's text.
Status ensure_file_cache_dirs(const std::filesystem::path& data_dir);

}  // namespace kelmo::files
