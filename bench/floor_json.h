// What the floors need of JSON: a request line checked and read by a library's parser
// (simdjson's DOM parser, which validates the whole text, UTF-8 included), values written back
// in the stored form (object keys in ascending byte order, no white space, the program's float
// form), and answer text written straight from SQLite's columns.
//
// The floors use these instead of the program's own reader and writer, so that a ratio says
// what our code costs against a library doing the same job.
#pragma once

#include <simdjson.h>
#include <sqlite3.h>

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/write.h"

namespace kelmo::bench {

namespace dom = simdjson::dom;

// Checks `text` (which must have simdjson's padding after it) and answers its root; throws when
// it is not JSON, since a floor's input is always good.
inline dom::element parse_checked(dom::parser& parser, const simdjson::padded_string& text) {
  dom::element root;
  if (auto error = parser.parse(text).get(root); error) {
    throw std::runtime_error(std::string("simdjson: ") + simdjson::error_message(error));
  }
  return root;
}

// The member `key` of an object, which the floor's input always has.
inline dom::element member(dom::element object, std::string_view key) {
  dom::element value;
  if (auto error = object[key].get(value); error) {
    throw std::runtime_error("no member " + std::string(key));
  }
  return value;
}

inline std::string_view string_member(dom::element object, std::string_view key) {
  return member(object, key).get_string().value();
}

// The string under `key`, or `fallback` when it is absent or null.
inline std::string_view string_or(dom::element object, std::string_view key,
                                  std::string_view fallback) {
  dom::element value;
  if (object[key].get(value) || value.is_null()) return fallback;
  return value.get_string().value();
}

// Quoted and escaped as the program's writer does: \" \\ \b \f \n \r \t, other control
// characters as \u00XX, every other byte as it is.
inline void append_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text, run, i - run);
    run = i + 1;
    out.push_back('\\');
    switch (c) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case '\b': out.push_back('b'); break;
      case '\f': out.push_back('f'); break;
      case '\n': out.push_back('n'); break;
      case '\r': out.push_back('r'); break;
      case '\t': out.push_back('t'); break;
      default:
        out += "u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
  }
  out.append(text, run, std::string_view::npos);
  out.push_back('"');
}

template <class Integer>
void append_integer(std::string& out, Integer value) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

// Writes values in the stored form: keys sorted, the last of equal keys kept. Every object's
// members go onto one stack that the writer keeps from value to value and sorts in place, so
// that once the stack has grown an object costs no allocation (a vector and a sort buffer per
// object would be more work than the job needs). Floats go through `kAppendFloat`: the
// program's own writer, or a simpler one in a floor that links none of the program's code.
class CanonicalWriter {
 public:
  template <void (*kAppendFloat)(std::string&, double) = &append_json_float>
  void append(std::string& out, dom::element value) {
    switch (value.type()) {
      case dom::element_type::OBJECT: {
        const std::size_t base = stack_.size();
        std::uint32_t order = 0;
        const dom::object object = value.get_object().value_unsafe();
        for (auto field : object) {
          stack_.push_back({field.key, field.value, order++});
        }
        // Members are few: std::sort sorts them by insertion, in place; `order` keeps the
        // last of equal keys last.
        std::sort(stack_.begin() + static_cast<std::ptrdiff_t>(base), stack_.end(),
                  [](const Member& a, const Member& b) {
                    const int by_key = a.key.compare(b.key);
                    return by_key < 0 || (by_key == 0 && a.order < b.order);
                  });
        const std::size_t end = stack_.size();
        out.push_back('{');
        bool first = true;
        // By index: a nested object pushes onto the stack (which may move it) and pops back.
        for (std::size_t i = base; i < end; ++i) {
          if (i + 1 < end && stack_[i + 1].key == stack_[i].key) continue;
          if (!first) out.push_back(',');
          first = false;
          append_string(out, stack_[i].key);
          out.push_back(':');
          append<kAppendFloat>(out, stack_[i].value);
        }
        out.push_back('}');
        stack_.resize(base);
        return;
      }
      case dom::element_type::ARRAY: {
        out.push_back('[');
        bool first = true;
        const dom::array items = value.get_array().value_unsafe();
        for (dom::element item : items) {
          if (!first) out.push_back(',');
          first = false;
          append<kAppendFloat>(out, item);
        }
        out.push_back(']');
        return;
      }
      case dom::element_type::STRING:
        append_string(out, value.get_string().value_unsafe());
        return;
      case dom::element_type::INT64:
        append_integer(out, value.get_int64().value_unsafe());
        return;
      case dom::element_type::UINT64:
        append_integer(out, value.get_uint64().value_unsafe());
        return;
      case dom::element_type::DOUBLE:
        kAppendFloat(out, value.get_double().value_unsafe());
        return;
      case dom::element_type::BOOL:
        out += value.get_bool().value_unsafe() ? "true" : "false";
        return;
      case dom::element_type::NULL_VALUE:
        out += "null";
        return;
    }
  }

 private:
  struct Member {
    std::string_view key;
    dom::element value;
    std::uint32_t order;
  };
  std::vector<Member> stack_;
};

// `value` in the stored form, written with this thread's CanonicalWriter, whose stack every
// call reuses.
template <void (*kAppendFloat)(std::string&, double) = &append_json_float>
void append_canonical(std::string& out, dom::element value) {
  thread_local CanonicalWriter writer;
  writer.append<kAppendFloat>(out, value);
}

inline std::string canonical(dom::element value) {
  std::string out;
  append_canonical(out, value);
  return out;
}

// ---- answers from SQLite's columns -----------------------------------------------------------

inline std::string_view column_view(sqlite3_stmt* stmt, int i) {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
  return p == nullptr ? std::string_view() : std::string_view(p, sqlite3_column_bytes(stmt, i));
}

// "key":value for a text column, null when the column is NULL; a comma before all but the first.
inline void append_text_member(std::string& out, std::string_view key, sqlite3_stmt* stmt, int i) {
  if (out.back() != '{') out.push_back(',');
  append_string(out, key);
  out.push_back(':');
  if (sqlite3_column_type(stmt, i) == SQLITE_NULL) {
    out += "null";
  } else {
    append_string(out, column_view(stmt, i));
  }
}

inline void append_raw_member(std::string& out, std::string_view key, std::string_view value) {
  if (out.back() != '{') out.push_back(',');
  append_string(out, key);
  out.push_back(':');
  out += value;
}

}  // namespace kelmo::bench
