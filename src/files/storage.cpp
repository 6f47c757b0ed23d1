#include "files/storage.h"

#include <system_error>

namespace kelmo::files {

Status ensure_file_cache_dirs(const std::filesystem::path& data_dir) {
  const auto files = data_dir / "files";
  for (const auto& dir : {files, files / "pending"}) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return fail(ec.message());
  }
  return {};
}

}  // namespace kelmo::files
