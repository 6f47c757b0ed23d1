// How each kind of value is read from a JSON value and written into an answer. Record fields
// and command arguments share these rules, so a value is refused with the same text wherever
// it arrives:
//   text            a JSON string                                   "a string"
//   boolean         true or false                                   "a boolean"
//   float (f64)     any JSON number; an integer becomes the float   "f64"
//   integer (i64)   a JSON integer in the signed 64-bit range       "i64"
//   JSON value      anything, null included, taken whole            (never refused)
//   optional<T>     null is "not given"; anything else as T
//   list of T       a JSON array, each element as T, the first bad element's error wins
//                                                                   "a sequence"
// Records have their own kind (records/codec.h).
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "records/reader_messages.h"
#include "support/result.h"

namespace kelmo::records {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

// ValueKind<T>::read(const json&) -> Result<T> and ValueKind<T>::write(const T&) -> ojson.
template <class T>
struct ValueKind;

template <class T>
inline constexpr bool is_optional_v = false;
template <class T>
inline constexpr bool is_optional_v<std::optional<T>> = true;

template <>
struct ValueKind<std::string> {
  static Result<std::string> read(const json& value) {
    if (!value.is_string()) return std::unexpected(invalid_type(value, "a string"));
    return value.get<std::string>();
  }
  static ojson write(const std::string& value) { return value; }
};

template <>
struct ValueKind<bool> {
  static Result<bool> read(const json& value) {
    if (!value.is_boolean()) return std::unexpected(invalid_type(value, "a boolean"));
    return value.get<bool>();
  }
  static ojson write(bool value) { return value; }
};

template <>
struct ValueKind<double> {
  static Result<double> read(const json& value) {
    if (!value.is_number()) return std::unexpected(invalid_type(value, "f64"));
    return value.get<double>();
  }
  // A float that is not finite has no JSON number form.
  static ojson write(double value) {
    if (!std::isfinite(value)) return nullptr;
    return value;
  }
};

template <>
struct ValueKind<std::int64_t> {
  static Result<std::int64_t> read(const json& value) {
    if (value.is_number_integer() && !value.is_number_unsigned()) {
      return value.get<std::int64_t>();
    }
    if (value.is_number_unsigned()) {
      const auto number = value.get<std::uint64_t>();
      if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return std::unexpected(invalid_value(value, "i64"));
      }
      return static_cast<std::int64_t>(number);
    }
    return std::unexpected(invalid_type(value, "i64"));
  }
  static ojson write(std::int64_t value) { return value; }
};

template <>
struct ValueKind<json> {
  static Result<json> read(const json& value) { return value; }
  static ojson write(const json& value) { return ojson(value); }
};

template <class T>
struct ValueKind<std::optional<T>> {
  static Result<std::optional<T>> read(const json& value) {
    if (value.is_null()) return std::optional<T>();
    auto inner = ValueKind<T>::read(value);
    if (!inner) return std::unexpected(std::move(inner.error()));
    return std::optional<T>(std::move(*inner));
  }
  static ojson write(const std::optional<T>& value) {
    if (!value) return nullptr;
    return ValueKind<T>::write(*value);
  }
};

template <class T>
struct ValueKind<std::vector<T>> {
  static Result<std::vector<T>> read(const json& value) {
    if (!value.is_array()) return std::unexpected(invalid_type(value, "a sequence"));
    std::vector<T> out;
    out.reserve(value.size());
    for (const auto& element : value) {
      auto item = ValueKind<T>::read(element);
      if (!item) return std::unexpected(std::move(item.error()));
      out.push_back(std::move(*item));
    }
    return out;
  }
  static ojson write(const std::vector<T>& values) {
    ojson out = ojson::array();
    for (const auto& value : values) out.push_back(ValueKind<T>::write(value));
    return out;
  }
};

template <class T>
Result<T> read_value(const json& value) {
  return ValueKind<T>::read(value);
}

template <class T>
ojson write_value(const T& value) {
  return ValueKind<T>::write(value);
}

}  // namespace kelmo::records
