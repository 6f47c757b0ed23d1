// How each kind of value is read from a JSON value and written into an answer. Record fields
// and command arguments share these rules, so a value is refused with the same text wherever
// it arrives:
//   text            a JSON string                                   "a string"
//   boolean         true or false                                   "a boolean"
//   float (f64)     any JSON number; an integer becomes the float   "f64"
//   integer (i64)   a JSON integer in the signed 64-bit range       "i64"
//   other integers  a JSON integer in the type's range               "i32", "u32", ...
//   JSON value      anything, null included, taken whole            (never refused)
//   optional<T>     null is "not given"; anything else as T
//   list of T       a JSON array, each element as T, the first bad element's error wins
//                                                                   "a sequence"
// Records have their own kind (records/codec.h). The program's commands (router/binding) and the
// shell's plugins read their arguments by these rules alike.
//
// Each kind that holds text or nested values can also read from a JSON value it may take
// apart (nlohmann::json&&): strings and subtrees are then moved out instead of copied. The other
// kinds read an rvalue through their const reader. Refusals are the same either way, since a value
// is only moved from once it has been accepted.
#pragma once

#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "json/reader_messages.h"
#include "support/is_optional.h"
#include "support/result.h"

namespace kelmo {

// ValueKind<T>::read(const nlohmann::json&) -> Result<T>, optionally
// ValueKind<T>::read(nlohmann::json&&), and ValueKind<T>::write(const T&) -> ojson, optionally
// ValueKind<T>::write(T&&) which moves text and JSON values into the answer.
template <class T>
struct ValueKind;

// A JSON value as a reader takes it: const nlohmann::json& to read from, nlohmann::json&& to take
// apart.
template <class J>
concept JsonArg = std::same_as<std::remove_cvref_t<J>, nlohmann::json>;

// A part of a whole that was passed on as J&&: moved from when the whole is an rvalue (it may
// be taken apart), read as const otherwise. Readers and writers hand parts on with it.
template <class J, class Part>
constexpr auto&& part_of(Part& part) {
  if constexpr (std::is_lvalue_reference_v<J>) {
    return std::as_const(part);
  } else {
    return std::move(part);
  }
}

// The same value as an ordered_json (objects keep their sorted key order), taken apart as it
// is converted: text is moved rather than copied, object members are released as they go.
nlohmann::ordered_json to_ordered_json(nlohmann::json&& value);

template <>
struct ValueKind<std::string> {
  static Result<std::string> read(const nlohmann::json& value) {
    if (!value.is_string()) return std::unexpected(invalid_type(value, "a string"));
    return value.get<std::string>();
  }
  static Result<std::string> read(nlohmann::json&& value) {
    if (!value.is_string()) return std::unexpected(invalid_type(value, "a string"));
    return std::move(value.get_ref<std::string&>());
  }
  static nlohmann::ordered_json write(const std::string& value) { return value; }
  static nlohmann::ordered_json write(std::string&& value) { return std::move(value); }
};

template <>
struct ValueKind<bool> {
  static Result<bool> read(const nlohmann::json& value) {
    if (!value.is_boolean()) return std::unexpected(invalid_type(value, "a boolean"));
    return value.get<bool>();
  }
  static nlohmann::ordered_json write(bool value) { return value; }
};

template <>
struct ValueKind<double> {
  static Result<double> read(const nlohmann::json& value) {
    if (!value.is_number()) return std::unexpected(invalid_type(value, "f64"));
    return value.get<double>();
  }
  // A float that is not finite has no JSON number form.
  static nlohmann::ordered_json write(double value) {
    if (!std::isfinite(value)) return nullptr;
    return value;
  }
};

// "i64", "u32", ...: the name under which an integer type is expected.
template <std::integral I>
std::string integer_kind_name() {
  return fmt::format("{}{}", std::is_signed_v<I> ? 'i' : 'u', sizeof(I) * 8);
}

template <std::integral I>
requires(!std::same_as<I, bool>) struct ValueKind<I> {
  static Result<I> read(const nlohmann::json& value) {
    if (!value.is_number_integer()) {
      return std::unexpected(invalid_type(value, integer_kind_name<I>()));
    }
    const bool fits = value.is_number_unsigned() ? std::in_range<I>(value.get<std::uint64_t>())
                                                 : std::in_range<I>(value.get<std::int64_t>());
    if (!fits) return std::unexpected(invalid_value(value, integer_kind_name<I>()));
    return value.is_number_unsigned() ? static_cast<I>(value.get<std::uint64_t>())
                                      : static_cast<I>(value.get<std::int64_t>());
  }
  static nlohmann::ordered_json write(I value) { return value; }
};

template <>
struct ValueKind<nlohmann::json> {
  static Result<nlohmann::json> read(const nlohmann::json& value) { return value; }
  static Result<nlohmann::json> read(nlohmann::json&& value) { return std::move(value); }
  static nlohmann::ordered_json write(const nlohmann::json& value) {
    return nlohmann::ordered_json(value);
  }
  static nlohmann::ordered_json write(nlohmann::json&& value) {
    return to_ordered_json(std::move(value));
  }
};

template <class T>
struct ValueKind<std::optional<T>> {
  template <JsonArg J>
  static Result<std::optional<T>> read(J&& value) {
    if (value.is_null()) return std::optional<T>();
    auto inner = ValueKind<T>::read(std::forward<J>(value));
    if (!inner) return std::unexpected(std::move(inner.error()));
    return std::optional<T>(std::move(*inner));
  }
  template <class O>
  static nlohmann::ordered_json write(O&& value) {
    if (!value) return nullptr;
    return ValueKind<T>::write(*std::forward<O>(value));
  }
};

template <class T>
struct ValueKind<std::vector<T>> {
  template <JsonArg J>
  static Result<std::vector<T>> read(J&& value) {
    if (!value.is_array()) return std::unexpected(invalid_type(value, "a sequence"));
    std::vector<T> out;
    out.reserve(value.size());
    for (auto& element : value) {
      auto item = ValueKind<T>::read(part_of<J>(element));
      if (!item) return std::unexpected(std::move(item.error()));
      out.push_back(std::move(*item));
    }
    return out;
  }
  template <class V>
  static nlohmann::ordered_json write(V&& values) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (auto& value : values) out.push_back(ValueKind<T>::write(part_of<V>(value)));
    return out;
  }
};

template <class T>
Result<T> read_value(const nlohmann::json& value) {
  return ValueKind<T>::read(value);
}

// Reads `value`, moving text and subtrees out of it; `value` is left valid but unspecified.
template <class T>
Result<T> read_value(nlohmann::json&& value) {
  return ValueKind<T>::read(std::move(value));
}

// Writes `value`; an rvalue's text and JSON values are moved into the answer.
template <class T>
nlohmann::ordered_json write_value(T&& value) {
  return ValueKind<std::remove_cvref_t<T>>::write(std::forward<T>(value));
}

}  // namespace kelmo
