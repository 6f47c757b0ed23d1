// Our own writer because nlohmann's float output ("3", "1e+16") is not the form the front end
// and the stored text use, and because its per-character escaping dominated the store of page
// content. Strings are escaped exactly as nlohmann escapes them (ensure_ascii off); a string
// that is not valid UTF-8 is handed to nlohmann, which replaces the bad bytes.
#include "json/text.h"

#include <charconv>
#include <cmath>
#include <cstdint>

#include "json/float_text.h"
#include "json/raw_json.h"
#include "support/utf8.h"

namespace kelmo {

namespace {

// Bytes kept free after a large spliced value: more than the other fields of a page record.
constexpr std::size_t kRoomAfterRawJson = 4096;

template <class Json>
void append_dumped(std::string& out, const Json& value) {
  out += value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Quotes and escapes: \" \\ \b \f \n \r \t, other control characters as \u00XX; every other
// byte, DEL and non-ASCII included, is written as it is.
void append_valid_string(std::string& out, const std::string& text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t run = 0;  // start of the bytes not yet copied
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text, run, i - run);
    run = i + 1;
    out.push_back('\\');
    switch (c) {
      case '"':
        out.push_back('"');
        break;
      case '\\':
        out.push_back('\\');
        break;
      case '\b':
        out.push_back('b');
        break;
      case '\f':
        out.push_back('f');
        break;
      case '\n':
        out.push_back('n');
        break;
      case '\r':
        out.push_back('r');
        break;
      case '\t':
        out.push_back('t');
        break;
      default:
        out += "u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
        break;
    }
  }
  out.append(text, run, std::string::npos);
  out.push_back('"');
}

template <class Json>
void append_string(std::string& out, const std::string& text) {
  if (is_valid_utf8(text)) {
    append_valid_string(out, text);
  } else {
    append_dumped(out, Json(text));
  }
}

template <class Integer>
void append_integer(std::string& out, Integer value) {
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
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
        append_string<Json>(out, it.key());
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
    case Json::value_t::string:
      append_string<Json>(out, value.template get_ref<const std::string&>());
      return;
    case Json::value_t::number_integer:
      append_integer(out, value.template get<std::int64_t>());
      return;
    case Json::value_t::number_unsigned:
      append_integer(out, value.template get<std::uint64_t>());
      return;
    case Json::value_t::number_float: {
      const double number = value.template get<double>();
      if (std::isfinite(number)) {
        append_json_float(out, number);
      } else {
        out += "null";
      }
      return;
    }
    case Json::value_t::boolean:
      out += value.template get<bool>() ? "true" : "false";
      return;
    case Json::value_t::null:
      out += "null";
      return;
    case Json::value_t::binary: {
      // Canonical JSON text carried in an answer (raw_json.h), spliced as it is.
      const auto& bytes = value.get_binary();
      if (bytes.has_subtype() && bytes.subtype() == RAW_JSON_SUBTYPE) {
        // Room for what usually follows a page's content too, so that the rest of the message
        // does not grow the string and copy the content once more.
        if (out.capacity() < out.size() + bytes.size()) {
          out.reserve(out.size() + bytes.size() + kRoomAfterRawJson);
        }
        out.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        return;
      }
      append_dumped(out, value);
      return;
    }
    default:  // discarded values, which the program never writes
      append_dumped(out, value);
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

void append_json_text(std::string& out, const nlohmann::ordered_json& value) {
  append_json(out, value);
}

}  // namespace kelmo
