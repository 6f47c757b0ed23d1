/*
 * Puts refusals into words for the value readers. describe_found picks a wording by the value's
 * type, quoting strings on one line, and invalid_type and invalid_value set it before what was
 * expected. Nothing here checks a value; the caller has already decided to refuse it.
 */
#include "json/reader_messages.h"

#include <fmt/format.h>

#include "json/float_text.h"

namespace kelmo {

namespace {

void append_code_point_escape(std::string& out, std::uint32_t code_point) {
  out += fmt::format("\\u{{{:x}}}", code_point);
}

// A string as the messages quote it: in double quotes, with quotes, backslashes and control
// characters escaped so that the message stays on one line and reads unambiguously.
std::string quote_for_message(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Unsigned, since a negative char from a byte of 0x80 or more would pass the `c < 0x20` test
    // below and be escaped as a control character.
    const auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        // `continue` goes on to the next byte of the string, past the range tests below; the
        // `break` in the default case only leaves the switch and so reaches them.
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\0':
        out += "\\0";
        continue;
      default:
        break;
    }
    if (c < 0x20 || c == 0x7f) {
      append_code_point_escape(out, c);
    } else if (c == 0xc2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      // The C1 control characters U+0080..U+009F.
      append_code_point_escape(out, static_cast<unsigned char>(text[i + 1]));
      // Takes the second byte too, which would otherwise be copied alone after the escape.
      ++i;
    } else {
      // Other multi-byte characters pass through here byte by byte, unchanged.
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace

std::string describe_found(const nlohmann::json& value) {
  using T = nlohmann::json::value_t;
  switch (value.type()) {
    case T::null:
      return "null";
    case T::boolean:
      return fmt::format("boolean `{}`", value.get<bool>());
    case T::number_integer:
      // nlohmann keeps signed and unsigned integers as separate types; each is fetched in its own,
      // so values above the signed range print correctly, and both read as "integer".
      return fmt::format("integer `{}`", value.get<std::int64_t>());
    case T::number_unsigned:
      return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case T::number_float:
      return fmt::format("floating point `{}`", plain_float_text(value.get<double>()));
    case T::string:
      return fmt::format("string {}", quote_for_message(value.get_ref<const std::string&>()));
    case T::array:
      return "sequence";
    case T::object:
      return "map";
    case T::binary:
      return "byte array";
    case T::discarded:
      return "discarded value";
  }
  // Reached only if the type is none of the enumerators above.
  return "unknown value";
}

Error invalid_type(const nlohmann::json& found, std::string_view expected) {
  return Error{fmt::format("invalid type: {}, expected {}", describe_found(found), expected)};
}

Error invalid_value(const nlohmann::json& found, std::string_view expected) {
  // For example, 300 read as an 8-bit unsigned integer gives "invalid value: integer `300`,
  // expected u8".
  return Error{fmt::format("invalid value: {}, expected {}", describe_found(found), expected)};
}

Error invalid_length(std::size_t length, std::string_view expected) {
  return Error{fmt::format("invalid length {}, expected {}", length, expected)};
}

Error missing_field(std::string_view name) {
  return Error{fmt::format("missing field `{}`", name)};
}

}  // namespace kelmo
