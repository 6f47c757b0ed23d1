// Errors are values at every boundary: an operation answers its value or the text that the
// command boundary hands to the caller.
#pragma once

#include <fmt/format.h>

#include <expected>
#include <string>
#include <utility>

namespace kelmo {

struct Error {
  std::string message;
  const std::string& what() const noexcept { return message; }
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error{std::move(message)});
}

template <class... Args>
std::unexpected<Error> fail(fmt::format_string<Args...> format, Args&&... args) {
  return std::unexpected<Error>(Error{fmt::format(format, std::forward<Args>(args)...)});
}

}  // namespace kelmo

template <>
struct fmt::formatter<kelmo::Error> : fmt::formatter<std::string_view> {
  auto format(const kelmo::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message, ctx);
  }
};
