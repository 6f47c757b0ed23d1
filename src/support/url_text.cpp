/*
 * Rewrites a typed address into the form the HTTP client can take. normalize_http_url strips the
 * text, returns it at once unless the scheme is http or https, then cuts the remainder into
 * authority, path, query and fragment and joins them again. The authority is copied as written;
 * the other parts go through append_encoded, each with its own set of characters.
 */
#include "support/url_text.h"

#include <algorithm>

#include "support/ascii.h"

namespace kelmo {

namespace {

bool is_c0_or_blank(char c) { return static_cast<unsigned char>(c) <= 0x20; }
bool is_tab_or_newline(char c) { return c == '\t' || c == '\n' || c == '\r'; }

// The characters each part percent-encodes besides controls and non-ASCII bytes.
constexpr std::string_view kPathExtra = " \"#<>?`{}";
constexpr std::string_view kQueryExtra = " \"#<>'";
constexpr std::string_view kFragmentExtra = " \"<>`";

// '%' is in none of the sets, so an escape already present, such as "%20", passes unchanged. Bytes
// past 0x7E are encoded one by one: "é" (C3 A9) becomes "%C3%A9".
void append_encoded(std::string& out, std::string_view part, std::string_view extra) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char c : part) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte > 0x7E || extra.find(c) != std::string_view::npos) {
      out.push_back('%');
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0xF]);
    } else {
      out.push_back(c);
    }
  }
}

// The length of the scheme that starts `text` (a letter, then letters, digits, '+', '-', '.'),
// when a ':' follows it; 0 otherwise.
std::size_t scheme_length(std::string_view text) {
  if (text.empty() || !ascii::is_alpha(text[0])) return 0;
  std::size_t i = 1;
  while (i < text.size() &&
         (ascii::is_alnum(text[i]) || text[i] == '+' || text[i] == '-' || text[i] == '.')) {
    ++i;
  }
  return i < text.size() && text[i] == ':' ? i : 0;
}

// The host of an authority: after any user information, before any port.
std::string_view host_of(std::string_view authority) {
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  // Without a ']', find gives npos and adding 1 wraps to 0: the host comes out empty and the
  // caller refuses the address.
  if (authority.starts_with('[')) return authority.substr(0, authority.find(']') + 1);
  return authority.substr(0, authority.find(':'));
}

}  // namespace

std::string strip_url_text(std::string_view text) {
  while (!text.empty() && is_c0_or_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_c0_or_blank(text.back())) text.remove_suffix(1);
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (!is_tab_or_newline(c)) out.push_back(c);
  }
  return out;
}

Result<std::string> normalize_http_url(std::string_view input) {
  std::string text = strip_url_text(input);
  const std::size_t scheme_end = scheme_length(text);
  if (scheme_end == 0) return text;
  const std::string scheme = ascii::to_lower(std::string_view(text).substr(0, scheme_end));
  if (scheme != "http" && scheme != "https") return text;

  // `rest` and `authority` are views into `text`, which must stay unchanged until `out` is built.
  std::string_view rest = std::string_view(text).substr(scheme_end + 1);
  while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  const std::size_t authority_end = std::min(rest.find_first_of("/\\?#"), rest.size());
  const std::string_view authority = rest.substr(0, authority_end);
  if (host_of(authority).empty()) return fail("invalid URL: No host part in the URL");
  rest.remove_prefix(authority_end);

  // The fragment is found first because a '?' after '#' belongs to it: in "/a#b?c" both positions
  // become 2, so there is no query. A missing mark counts as the end of the text.
  const std::size_t fragment_at = std::min(rest.find('#'), rest.size());
  const std::size_t query_at = std::min(rest.find('?'), fragment_at);
  std::string path(rest.substr(0, query_at));
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  std::string out = scheme + "://";
  out += authority;
  append_encoded(out, path, kPathExtra);
  // A bare '?' is kept: "/a?" gives 2 < 3 and an empty query.
  if (query_at < fragment_at) {
    out.push_back('?');
    append_encoded(out, rest.substr(query_at + 1, fragment_at - query_at - 1), kQueryExtra);
  }
  if (fragment_at < rest.size()) {
    out.push_back('#');
    append_encoded(out, rest.substr(fragment_at + 1), kFragmentExtra);
  }
  return out;
}

}  // namespace kelmo
