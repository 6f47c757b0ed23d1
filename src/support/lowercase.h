// Lower-casing by the full Unicode rules (one character may become several, and a capital
// sigma at the end of a word becomes a final sigma), independent of the user's locale.
#pragma once

#include <string>
#include <string_view>

#include "support/result.h"

namespace kelmo {

// `text` is UTF-8. Fails only when ICU does, with ICU's error name, or cannot be loaded.
Result<std::string> to_lower_full(std::string_view text);

}  // namespace kelmo
