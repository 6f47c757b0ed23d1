// One declaration per record type gives its reader and its writer. A record is declared once,
// next to its struct, as a list of fields in declaration order:
//
//   template <> struct RecordCodec<PageRecord> {
//     static constexpr auto codec = record<PageRecord>("PageRecord",
//         required(&PageRecord::id, "id"), field(&PageRecord::title, "title"), ...);
//   };
//
// A field that is not required takes, when its key is missing, the value that the struct's
// own member initializer gives it; that initializer is the field's default.
//
// Reading accepts a JSON object keyed by field name or a JSON array of the field values in
// declaration order:
//   - object: members are taken in ascending byte order of their keys (the order the sorted
//     JSON value holds them), so when two fields are bad the error of the smaller key wins;
//     keys that name no field are ignored; after the last member, the first required field
//     missing in declaration order fails with "missing field `{}`";
//   - array: element i is field i; an array that ends before a required field fails with
//     "invalid length {i}, expected struct X with N elements" (i being that field's index);
//     missing trailing fields that are not required keep their defaults; more elements than
//     fields fail with "invalid length {length}, expected fewer elements in array";
//   - anything else fails with "invalid type: {found}, expected struct X".
// Writing gives a JSON object with every field under its name, in declaration order; an
// absent optional value is written as null, except for fields declared omitted_when_absent.
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <concepts>
#include <cstddef>
#include <string_view>
#include <tuple>
#include <utility>

#include "json/read.h"

namespace kelmo::records {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

enum class Presence {
  Required,          // must be given
  Defaulted,         // takes the struct's default when missing
  OmittedWhenAbsent  // optional; left out of the written object when it holds nothing
};

template <class R, class V>
struct FieldDecl {
  using Record = R;
  using Value = V;
  V R::*member;
  std::string_view name;
  Presence presence;
};

template <class R, class V>
constexpr FieldDecl<R, V> required(V R::*member, std::string_view name) {
  return {member, name, Presence::Required};
}

template <class R, class V>
constexpr FieldDecl<R, V> field(V R::*member, std::string_view name) {
  return {member, name, Presence::Defaulted};
}

template <class R, class V>
constexpr FieldDecl<R, std::optional<V>> omitted_when_absent(std::optional<V> R::*member,
                                                             std::string_view name) {
  return {member, name, Presence::OmittedWhenAbsent};
}

// A record of type R as a writer takes it: const R& to copy from, R&& to move from.
template <class T, class R>
concept RecordArg = std::same_as<std::remove_cvref_t<T>, R>;

template <class R, class... Fields>
class Codec {
 public:
  static constexpr std::size_t kFieldCount = sizeof...(Fields);

  constexpr Codec(std::string_view name, Fields... fields) : name_(name), fields_(fields...) {}

  constexpr std::string_view name() const { return name_; }

  // Reading a json&& moves each field's value out of it.
  template <JsonArg J>
  Result<R> read(J&& value) const {
    if (value.is_object()) return read_object<J>(value);
    if (value.is_array()) return read_array<J>(value);
    return std::unexpected(invalid_type(value, fmt::format("struct {}", name_)));
  }

  // Page content: a field whose value the scan of an object's members puts in canonical form
  // as it goes (json/object_text.h).
  template <class V>
  static constexpr bool kIsContent =
      std::is_same_v<V, RawJson> || std::is_same_v<V, std::optional<RawJson>>;

  // Reads the object whose '{' is at `at` in checked text and sets `end` past it. `object`'s
  // room is kept from one object to the next of a list.
  Result<R> read_object_at(std::string_view text, std::size_t at, std::size_t& end,
                           ObjectText& object) const {
    end = object.read_at(text, at, [this](std::string_view name) { return names_content(name); });
    return read_object_members(object);
  }

  // Reading from JSON text that is known to be valid gives what reading its value gives.
  Result<R> read_text(std::string_view text) const {
    switch (json_kind(text)) {
      case '{': {
        ObjectText object;
        object.read(text);
        return read_object_members(object);
      }
      case '[': {
        const auto elements = json_elements(text);
        return read_elements(elements.size(), [&](std::size_t i) { return elements[i]; });
      }
      default:
        return read_parsed_text<R>(text);
    }
  }

  // Writing an rvalue record moves its fields' values into the answer.
  template <RecordArg<R> Rec>
  ojson write(Rec&& record) const {
    ojson out = ojson::object();
    // Room for every field up front: growing the underlying vector would copy the values
    // written so far (its elements cannot be moved), page content included.
    out.template get_ref<ojson::object_t&>().reserve(kFieldCount);
    for_each_field([&](std::size_t, const auto& f) {
      auto& member = record.*(f.member);
      if constexpr (is_optional_v<std::decay_t<decltype(member)>>) {
        if (f.presence == Presence::OmittedWhenAbsent && !member) return true;
      }
      out[std::string(f.name)] = write_value(part_of<Rec>(member));
      return true;
    });
    return out;
  }

 private:
  // A member's value text, and the object whose scan may have read it already.
  struct MemberText {
    std::string_view text;
    ObjectText* object;
  };

  // Whether `name` (a key written without escapes) names a field of page content.
  bool names_content(std::string_view name) const {
    bool raw = false;
    for_each_field([&](std::size_t, const auto& f) {
      if (!json_key_equal(f.name, name)) return true;
      raw = kIsContent<typename std::decay_t<decltype(f)>::Value>;
      return false;
    });
    return raw;
  }

  // Calls fn(index, field) for each field in declaration order while fn returns true.
  template <class Fn>
  void for_each_field(Fn&& fn) const {
    [&]<std::size_t... I>(std::index_sequence<I...>) { (fn(I, std::get<I>(fields_)) && ...); }
    (std::index_sequence_for<Fields...>{});
  }

  // Decodes `value` into the field's member; false (with `error` set) when it is refused. The
  // value is a JSON value, or the text of one (std::string_view).
  template <class F, class Value>
  static bool decode_into(R& record, const F& f, Value&& value, Error& error) {
    if constexpr (std::is_same_v<std::decay_t<Value>, MemberText>) {
      if constexpr (kIsContent<typename F::Value>) {
        if (auto raw = value.object->take_content(value.text.data())) {
          record.*(f.member) = std::move(*raw);
          return true;
        }
      }
      return decode_into(record, f, value.text, error);
    } else {
      auto decoded = [&] {
        if constexpr (std::is_same_v<std::decay_t<Value>, std::string_view>) {
          return read_value_text<typename F::Value>(value);
        } else {
          return read_value<typename F::Value>(std::forward<Value>(value));
        }
      }();
      if (!decoded) {
        error = std::move(decoded.error());
        return false;
      }
      record.*(f.member) = std::move(*decoded);
      return true;
    }
  }

  template <class J, class Object>
  Result<R> read_object(Object& object) const {
    return read_members(
        object.begin(), object.end(), [](auto& it) { return it.key(); },
        [](auto& it) -> decltype(auto) { return part_of<J>(it.value()); });
  }

  // Members in ascending key order, each key once: `key(it)` and `value(it)` give an
  // iterator's key and the value to decode.
  template <class It, class Key, class Value>
  Result<R> read_members(It begin, It end, Key&& key, Value&& value) const {
    R record{};
    std::array<bool, kFieldCount> seen{};
    Error error;
    for (auto it = begin; it != end; ++it) {
      bool ok = true;
      for_each_field([&](std::size_t index, const auto& f) {
        if (!json_key_equal(f.name, key(it))) return true;
        seen[index] = true;
        ok = decode_into(record, f, value(it), error);
        return false;
      });
      if (!ok) return std::unexpected(std::move(error));
    }
    bool complete = true;
    for_each_field([&](std::size_t index, const auto& f) {
      if (f.presence != Presence::Required || seen[index]) return true;
      error = missing_field(f.name);
      complete = false;
      return false;
    });
    if (!complete) return std::unexpected(std::move(error));
    return record;
  }

  // The object's members as a sorted value holds them: by key, the last of equal keys.
  Result<R> read_object_members(ObjectText& object) const {
    const auto& members = object.members();
    return read_members(
        members.begin(), members.end(), [](auto& it) { return it->key; },
        [&object](auto& it) { return MemberText{it->value, &object}; });
  }

  template <class J, class Array>
  Result<R> read_array(Array& array) const {
    return read_elements(array.size(),
                         [&](std::size_t i) -> decltype(auto) { return part_of<J>(array[i]); });
  }

  // Element i, given by `element(i)`, is field i.
  template <class Element>
  Result<R> read_elements(std::size_t size, Element&& element) const {
    R record{};
    Error error;
    bool ok = true;
    for_each_field([&](std::size_t index, const auto& f) {
      if (index < size) {
        ok = decode_into(record, f, element(index), error);
        return ok;
      }
      if (f.presence == Presence::Required) {
        error =
            invalid_length(index, fmt::format("struct {} with {} elements", name_, kFieldCount));
        ok = false;
        return false;
      }
      return true;
    });
    if (!ok) return std::unexpected(std::move(error));
    if (size > kFieldCount) {
      return std::unexpected(invalid_length(size, "fewer elements in array"));
    }
    return record;
  }

  std::string_view name_;
  std::tuple<Fields...> fields_;
};

// record<R>("Name", fields...): the declaration of a record type.
template <class R, class... V>
constexpr Codec<R, FieldDecl<R, V>...> record(std::string_view name, FieldDecl<R, V>... fields) {
  return Codec<R, FieldDecl<R, V>...>(name, fields...);
}

// Specialised once per record type with `static constexpr auto codec = record<R>(...)`.
template <class R>
struct RecordCodec;

template <class R>
concept Record = requires {
  RecordCodec<R>::codec;
};

}  // namespace kelmo::records

namespace kelmo {

// A record is one more kind of value: its declaration reads and writes it.
template <records::Record R>
struct ValueKind<R> {
  template <JsonArg J>
  static Result<R> read(J&& value) {
    return records::RecordCodec<R>::codec.read(std::forward<J>(value));
  }
  template <class Rec>
  static nlohmann::ordered_json write(Rec&& record) {
    return records::RecordCodec<R>::codec.write(std::forward<Rec>(record));
  }
};

}  // namespace kelmo

namespace kelmo {

template <records::Record R>
struct TextReader<R> {
  static Result<R> read(std::string_view text) {
    return records::RecordCodec<R>::codec.read_text(text);
  }
  using Scratch = ObjectText;
  static Result<R> read_object_at(std::string_view text, std::size_t at, std::size_t& end,
                                  Scratch& scratch) {
    return records::RecordCodec<R>::codec.read_object_at(text, at, end, scratch);
  }
};

}  // namespace kelmo

namespace kelmo::records {

template <Record R>
Result<R> read_record(const json& value) {
  return RecordCodec<R>::codec.read(value);
}

template <Record R>
ojson write_record(const R& record) {
  return RecordCodec<R>::codec.write(record);
}

}  // namespace kelmo::records
