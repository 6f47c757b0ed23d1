// Whether a type is a std::optional: the one trait that generic readers and writers ask
// before they treat "none" (NULL, null, a missing key) as a value.
#pragma once

#include <optional>

namespace kelmo {

template <class T>
inline constexpr bool is_optional_v = false;
template <class T>
inline constexpr bool is_optional_v<std::optional<T>> = true;

}  // namespace kelmo
