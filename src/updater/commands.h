// The update status as the front end reads it at start.
#pragma once

#include "updater/status.h"

namespace kelmo::updater {

// The stored status; "upToDate" when the state's lock is poisoned. Never fails.
updater::UpdateStatus update_status(updater::UpdateState& state);

}  // namespace kelmo::updater
