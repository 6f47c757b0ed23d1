// The library parser of the headless floor program (floor_headless.cpp), one of two, chosen
// when it is compiled (bench/outside/CMakeLists.txt builds both):
//
//   KELMO_FLOOR_SIMDJSON   simdjson's DOM parser, the fastest checked parse there is, for the
//                          rows that stream lines through one process (bench/headless_bench.cpp);
//                          it comes as a shared library.
//   (otherwise)            nlohmann/json, header-only, for the row that times a start
//                          (bench/window/headless_start.py): a start of the floor then loads no
//                          shared library the program does not.
//
// Both check each line whole (UTF-8 included) and give the floor the same few questions to ask
// of a value; nothing else in the floor depends on which one it has.
#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "floor_json.h"

#if defined(KELMO_FLOOR_SIMDJSON)
#include <simdjson.h>
#else
#include <nlohmann/json.hpp>
#endif

namespace kelmo::bench {

// Shortest round-trip digits, with ".0" on a whole number. (The program writes large and tiny
// magnitudes with its own exponent form; the workloads carry none.)
inline void append_floor_float(std::string& out, double value) {
  char buffer[32];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
  const std::string_view digits(buffer, static_cast<std::size_t>(end - buffer));
  out += digits;
  if (digits.find_first_of(".e") == std::string_view::npos) out += ".0";
}

#if defined(KELMO_FLOOR_SIMDJSON)

class FloorParser {
 public:
  using Value = simdjson::dom::element;

  // The root of `line`, valid until the next parse. The line gets simdjson's padding in its
  // own spare capacity, so a line is not copied.
  Value parse(std::string& line) {
    if (line.capacity() < line.size() + simdjson::SIMDJSON_PADDING) {
      line.reserve(line.size() + simdjson::SIMDJSON_PADDING);
    }
    Value root;
    if (parser_.parse(simdjson::padded_string_view(line.data(), line.size(), line.capacity()))
            .get(root) != simdjson::SUCCESS) {
      throw std::runtime_error("malformed request");
    }
    return root;
  }

  // Whether stored text is JSON; its own parser, so the request's values stay valid.
  bool accept(std::string_view text) {
    Value checked;
    return stored_parser_.parse(text.data(), text.size()).get(checked) == simdjson::SUCCESS;
  }

  static std::optional<Value> find(Value object, const char* name) {
    Value value;
    if (object[name].get(value) != simdjson::SUCCESS) return std::nullopt;
    return value;
  }
  static bool is_object(Value value) { return value.is_object(); }
  static std::optional<std::string_view> string(Value value) {
    std::string_view text;
    if (value.get_string().get(text) != simdjson::SUCCESS) return std::nullopt;
    return text;
  }
  static std::optional<double> number(Value value) {
    double number = 0;
    if (value.get_double().get(number) != simdjson::SUCCESS) return std::nullopt;
    return number;
  }
  static std::optional<bool> boolean(Value value) {
    bool flag = false;
    if (value.get_bool().get(flag) != simdjson::SUCCESS) return std::nullopt;
    return flag;
  }

  // The stored form: compact, object keys in byte order, the last of a key given twice.
  static void append_stored(std::string& out, Value value) {
    append_canonical<&append_floor_float>(out, value);
  }

 private:
  simdjson::dom::parser parser_;
  simdjson::dom::parser stored_parser_;
};

#else

class FloorParser {
 public:
  using json = nlohmann::json;
  using Value = const json*;  // never null

  // The root of `line`, valid until the next parse.
  Value parse(const std::string& line) {
    document_ = json::parse(line, nullptr, /*allow_exceptions=*/false);
    if (document_.is_discarded()) throw std::runtime_error("malformed request");
    return &document_;
  }

  bool accept(std::string_view text) { return json::accept(text); }

  static std::optional<Value> find(Value object, const char* name) {
    if (!object->is_object()) return std::nullopt;
    const auto found = object->find(name);
    if (found == object->end()) return std::nullopt;
    return &*found;
  }
  static bool is_object(Value value) { return value->is_object(); }
  static std::optional<std::string_view> string(Value value) {
    if (!value->is_string()) return std::nullopt;
    return value->get_ref<const std::string&>();
  }
  static std::optional<double> number(Value value) {
    if (!value->is_number()) return std::nullopt;
    return value->get<double>();
  }
  static std::optional<bool> boolean(Value value) {
    if (!value->is_boolean()) return std::nullopt;
    return value->get<bool>();
  }

  // The stored form: compact, object keys in byte order, the last of a key given twice. The
  // parser's objects are already so: sorted maps in which a later key replaces an earlier one.
  static void append_stored(std::string& out, Value value) {
    switch (value->type()) {
      case json::value_t::object: {
        out.push_back('{');
        bool first = true;
        for (const auto& [key, member] : value->items()) {
          if (!first) out.push_back(',');
          first = false;
          append_string(out, key);
          out.push_back(':');
          append_stored(out, &member);
        }
        out.push_back('}');
        return;
      }
      case json::value_t::array: {
        out.push_back('[');
        bool first = true;
        for (const json& item : *value) {
          if (!first) out.push_back(',');
          first = false;
          append_stored(out, &item);
        }
        out.push_back(']');
        return;
      }
      case json::value_t::string: append_string(out, value->get_ref<const std::string&>()); return;
      case json::value_t::number_integer: append_integer(out, value->get<std::int64_t>()); return;
      case json::value_t::number_unsigned: append_integer(out, value->get<std::uint64_t>()); return;
      case json::value_t::number_float: append_floor_float(out, value->get<double>()); return;
      case json::value_t::boolean: out += value->get<bool>() ? "true" : "false"; return;
      case json::value_t::null: out += "null"; return;
      case json::value_t::binary:
      case json::value_t::discarded: throw std::runtime_error("not a JSON value");
    }
  }

 private:
  json document_;
};

#endif

}  // namespace kelmo::bench
