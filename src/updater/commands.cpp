#include "updater/commands.h"

namespace kelmo::updater {

updater::UpdateStatus update_status(updater::UpdateState& state) {
  // A status left half-written by a failed holder is not shown; the front end then simply
  // treats the program as current.
  if (state.status.poisoned()) return updater::UpdateStatus::up_to_date();
  return state.status.with_lock([](const updater::UpdateStatus& status) { return status; });
}

}  // namespace kelmo::updater
