// The containers and floats are walked here because nlohmann's own float output ("3",
// "1e+16") is not the form the front end and the stored text use; every other leaf is
// written by nlohmann.
#include "support/json_text.h"

#include <cmath>

#include "support/float_text.h"

namespace kelmo {

namespace {

template <class Json>
void append_leaf(std::string& out, const Json& leaf) {
  out += leaf.dump(-1, ' ', false, Json::error_handler_t::replace);
}

template <class Json>
void append_key(std::string& out, const std::string& key) {
  append_leaf(out, Json(key));
}

template <class Json>
void append_json(std::string& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        append_key<Json>(out, it.key());
        out.push_back(':');
        append_json(out, it.value());
      }
      out.push_back('}');
      return;
    }
    case Json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& element : value) {
        if (!first) out.push_back(',');
        first = false;
        append_json(out, element);
      }
      out.push_back(']');
      return;
    }
    case Json::value_t::number_float: {
      const double number = value.template get<double>();
      if (std::isfinite(number)) {
        append_json_float(out, number);
      } else {
        out += "null";
      }
      return;
    }
    default:
      append_leaf(out, value);
      return;
  }
}

template <class Json>
std::string write(const Json& value) {
  std::string out;
  append_json(out, value);
  return out;
}

}  // namespace

std::string to_json_text(const nlohmann::json& value) { return write(value); }

std::string to_json_text(const nlohmann::ordered_json& value) { return write(value); }

}  // namespace kelmo
