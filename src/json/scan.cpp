/*
 * Steps over JSON text by its quotes, brackets and separators alone, building no tree.
 * json_members and json_elements find the opening bracket, then let the templates in scan.h walk
 * the entries while skip_json_value finds where each one ends. The spans returned point into the
 * caller's text, which must outlive them.
 */
#include "json/scan.h"

#include <nlohmann/json.hpp>

#include "json/string_scan.h"

namespace kelmo {

using json_detail::find_string_stop;

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

std::size_t skip_json_string(std::string_view text, std::size_t at) {
  std::size_t i = at + 1;
  while (true) {
    i = find_string_stop<false>(text, i);
    if (i >= text.size()) return text.size();
    if (text[i] == '"') return i + 1;
    // Passes the backslash and the byte after it, so an escaped quote does not close the string.
    // In "a\"b" the backslash at 2 moves i to 4, and the quote at 5 ends it at 6. An index past
    // the end is fine: the search then returns the size.
    i += 2;
  }
}

std::size_t skip_json_blanks(std::string_view text, std::size_t at) {
  while (at < text.size() && is_blank(text[at])) ++at;
  return at;
}

std::size_t skip_json_value(std::string_view text, std::size_t at) {
  if (at >= text.size()) return at;
  if (text[at] == '"') return skip_json_string(text, at);
  if (text[at] == '[' || text[at] == '{') {
    // Brackets and braces share one count, enough for valid text. The first byte is an opener, so
    // depth is at least 1 before a closer lowers it.
    std::size_t depth = 0;
    while (at < text.size()) {
      const char c = text[at];
      if (c == '"') {
        // Strings are passed whole, so a bracket inside one is not counted: in ["]"] only the last
        // byte closes the array.
        at = skip_json_string(text, at);
        continue;
      }
      ++at;
      if (c == '[' || c == '{') ++depth;
      if ((c == ']' || c == '}') && --depth == 0) return at;
    }
    return at;
  }
  // Numbers, true, false and null have no closing mark; they run to a separator, a closer, a blank
  // or the end.
  while (at < text.size() && text[at] != ',' && text[at] != '}' && text[at] != ']' &&
         !is_blank(text[at])) {
    ++at;
  }
  return at;
}

std::vector<JsonMember> json_members(std::string_view text) {
  std::vector<JsonMember> members;
  const std::size_t at = skip_json_blanks(text, 0);
  // Text that is not an object gives the same empty list as {}.
  if (at < text.size() && text[at] == '{') {
    json_members_at(text, at, members, [text](std::string_view, std::size_t value) {
      return skip_json_value(text, value);
    });
  }
  return members;
}

std::vector<std::string_view> json_elements(std::string_view text) {
  std::vector<std::string_view> elements;
  const std::size_t at = skip_json_blanks(text, 0);
  if (at < text.size() && text[at] == '[') {
    json_elements_at(text, at, [&](std::size_t element) {
      const std::size_t end = skip_json_value(text, element);
      elements.push_back(text.substr(element, end - element));
      return end;
    });
  }
  return elements;
}

char json_kind(std::string_view text) {
  const std::size_t at = skip_json_blanks(text, 0);
  // Empty or blank text gives '\0'.
  return at < text.size() ? text[at] : '\0';
}

std::string json_string_value(std::string_view literal) {
  // Without a backslash the bytes between the quotes are already the value, so no parse is needed.
  // The size test keeps `size() - 2` from wrapping.
  if (literal.size() >= 2 && literal.find('\\') == std::string_view::npos) {
    return std::string(literal.substr(1, literal.size() - 2));
  }
  // With exceptions off, a failed parse gives a discarded value, which is no string and so yields
  // an empty one.
  auto decoded = nlohmann::json::parse(literal, nullptr, false);
  return decoded.is_string() ? decoded.get<std::string>() : std::string();
}

}  // namespace kelmo
