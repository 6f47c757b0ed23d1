/*
 * Walks JSON text by index and cuts it into parts without building a tree. The skip functions each
 * take a position and return the one just past what they skipped, so calls chain from one token to
 * the next. Nothing here checks the grammar, so the text must already be valid JSON. Elements are
 * views into the caller's text, which must outlive them, while a decoded string is an owned copy.
 */
#include "support/json_scan.h"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace kelmo {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Calls part(begin, end) for each member or element of the container opening at `text`'s first
// byte that is not white space.
template <class Part>
void for_each_part(std::string_view text, Part&& part) {
  std::size_t at = skip_json_blanks(text, 0);
  if (at >= text.size()) return;
  const char close = text[at] == '{' ? '}' : ']';
  at = skip_json_blanks(text, at + 1);
  while (at < text.size() && text[at] != close) {
    std::size_t end = skip_json_value(text, at);
    if (close == '}') {  // the key, the colon, then the value
      // In {"a" : 1} the key ends at 4, the colon is at 5, the value starts at 7 and the part ends
      // at 8.
      end = skip_json_value(text, skip_json_blanks(text, skip_json_blanks(text, end) + 1));
    }
    part(at, end);
    at = skip_json_blanks(text, end);
    if (at < text.size() && text[at] == ',') at = skip_json_blanks(text, at + 1);
  }
}

}  // namespace

std::size_t skip_json_string(std::string_view text, std::size_t at) {
  std::size_t i = at + 1;
  while (true) {
    i = find_json_string_stop<false>(text, i);
    if (i >= text.size()) return text.size();
    if (text[i] == '"') return i + 1;
    // Steps over the backslash and the byte after it, so an escaped quote does not end the string.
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
    // One depth counts both bracket kinds, which valid text keeps paired; strings are skipped
    // whole because a bracket inside one must not count.
    std::size_t depth = 0;
    while (at < text.size()) {
      const char c = text[at];
      if (c == '"') {
        at = skip_json_string(text, at);
        continue;
      }
      ++at;
      if (c == '[' || c == '{') ++depth;
      if ((c == ']' || c == '}') && --depth == 0) return at;
    }
    return at;
  }
  while (at < text.size() && text[at] != ',' && text[at] != '}' && text[at] != ']' &&
         !is_blank(text[at])) {
    ++at;
  }
  return at;
}

std::vector<JsonMember> json_members(std::string_view text) {
  std::vector<JsonMember> members;
  const std::size_t at = skip_json_blanks(text, 0);
  if (at < text.size() && text[at] == '{') json_members_at(text, at, members);
  return members;
}


std::vector<std::string_view> json_elements(std::string_view text) {
  std::vector<std::string_view> elements;
  if (json_kind(text) != '[') return elements;
  for_each_part(text, [&](std::size_t begin, std::size_t end) {
    elements.push_back(text.substr(begin, end - begin));
  });
  return elements;
}

char json_kind(std::string_view text) {
  const std::size_t at = skip_json_blanks(text, 0);
  return at < text.size() ? text[at] : '\0';
}

std::string json_string_value(std::string_view literal) {
  if (literal.size() >= 2 && literal.find('\\') == std::string_view::npos) {
    return std::string(literal.substr(1, literal.size() - 2));
  }
  // With exceptions off, a literal that does not parse gives a discarded value, and so an empty
  // string.
  auto decoded = nlohmann::json::parse(literal, nullptr, false);
  return decoded.is_string() ? decoded.get<std::string>() : std::string();
}

}  // namespace kelmo
