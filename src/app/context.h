// The application context that start-up builds on its own thread: the configuration compiled
// in from config/, the package information, the permission set that the build resolved from
// the manifests and capabilities under config/, and the embedded front end.
#pragma once

#include "shell/app_context.h"
#include "shell/embedded_assets.h"
#include "shell/permissions.h"
#include "support/result.h"

namespace kelmo {

// Parses the configuration text (config/app.json as compiled in).
Result<shell::Config> parse_config(std::string_view text);

// Builds the context over an embedded asset table. Throws only on a fault of the build itself
// (a configuration that does not parse), which start-up reports as a panic of the context
// thread.
shell::AppContext build_context(const shell::AssetTable& assets);
// The same over the front end that the build embedded.
shell::AppContext build_context();

}  // namespace kelmo
