/*
 * Creates the app's private data directory, passing back the error of either step.
 */
#include "lib.h"

namespace kelmo {

Status setup_app(shell::AppHandle app) {
  auto data_dir = app.paths().app_data_dir();
  if (!data_dir) return std::unexpected(data_dir.error());
  if (auto made = shell::create_private_dirs(*data_dir); !made) return made;
  return {};
}

}  // namespace kelmo
