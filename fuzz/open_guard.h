// Watches every file the process opens, whoever opens it (our code, SQLite, the C++ library):
// while a watch is on, opening a path that does not lie inside the watched folder stops the
// process. Paths are judged after symbolic links are followed, as the kernel would.
//
// Linked only into fuzz targets: it replaces the C library's open functions for the whole
// process (the executable is linked with its symbols exported, so shared libraries call these).
#pragma once

#include <filesystem>

namespace kelmo::fuzzing {

class OpenWatch {
 public:
  explicit OpenWatch(const std::filesystem::path& allowed_folder);
  ~OpenWatch();
  OpenWatch(const OpenWatch&) = delete;
  OpenWatch& operator=(const OpenWatch&) = delete;
};

}  // namespace kelmo::fuzzing
