/*
 * Folds a copy byte by byte through the char overload.
 */
#include "support/ascii.h"

namespace kelmo::ascii {

std::string to_lower(std::string_view text) {
  std::string lowered(text);
  for (char& c : lowered) c = to_lower(c);
  return lowered;
}

}  // namespace kelmo::ascii
