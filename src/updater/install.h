// Installing an update on Linux. The update archive is a .tar.gz of the program folder (the
// folder that holds the executable). It is extracted into a staging folder next to the
// installation, so that the swap is a rename on one file system, and then exchanged with the
// installation in one atomic step; the old folder is removed only once the swap succeeded.
// Nothing from the archive runs before the program is restarted.
//
// Only install.{h,cpp} know how a platform installs: another platform swaps its own bundle here.
#pragma once

#include <filesystem>
#include <string>

#include "support/result.h"

namespace kelmo::updater {

struct Installation {
  std::filesystem::path folder;  // the program folder that an update replaces
  std::string executable;        // the program's file name in it
};

// The folder of the running executable.
Result<Installation> running_installation();

// A fresh folder next to the installation for the download and the staging folder, removed
// with all it holds when the object goes.
class UpdateWorkFolder {
 public:
  static Result<UpdateWorkFolder> create(const Installation& installation);
  UpdateWorkFolder(UpdateWorkFolder&& other) noexcept;
  UpdateWorkFolder& operator=(UpdateWorkFolder&&) = delete;
  ~UpdateWorkFolder();

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path archive() const { return path_ / "update.tar.gz"; }

 private:
  explicit UpdateWorkFolder(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

// Extracts `archive` into the empty folder `into`. Refuses the whole archive at the first entry
// that is not a plain file, folder or link, whose path is absolute or holds "..", or that
// links to a place outside `into`.
Status extract_update_archive(const std::filesystem::path& archive,
                              const std::filesystem::path& into);

// Extracts the verified archive in the work folder and swaps it in for the installation. The
// new folder must hold the program's executable: a restart runs it.
Status install_update(const std::filesystem::path& archive, const UpdateWorkFolder& work,
                      const Installation& installation);

}  // namespace kelmo::updater
