// The update status as the front end reads it at start.
#pragma once

#include "updater.h"

namespace kelmo::commands::updates {

// The stored status; "upToDate" when the state's lock is poisoned. Never fails.
updater::UpdateStatus update_status(updater::UpdateState& state);

}  // namespace kelmo::commands::updates
