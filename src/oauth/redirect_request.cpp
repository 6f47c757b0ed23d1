#include "oauth/redirect_request.h"

#include <optional>

#include "support/percent_decode.h"
#include "support/utf8.h"
#include "support/white_space.h"

namespace kelmo::oauth {

namespace {

// The text before the first line feed, less a carriage return right before it.
std::string_view request_line(std::string_view text) {
  const auto feed = text.find('\n');
  if (feed == std::string_view::npos) return text;
  std::string_view line = text.substr(0, feed);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

// The second piece of `line` split at runs of white space.
std::optional<std::string_view> second_piece(std::string_view line) {
  int piece = 0;
  std::size_t i = 0;
  while (i < line.size()) {
    if (const std::size_t blank = white_space_length(line, i); blank > 0) {
      i += blank;
      continue;
    }
    const std::size_t start = i;
    while (i < line.size() && white_space_length(line, i) == 0) ++i;
    if (++piece == 2) return line.substr(start, i - start);
  }
  return std::nullopt;
}

}  // namespace

std::string percent_decode_query_value(std::string_view value) {
  // A '+' can neither make nor break a "%XX", so turning it into a blank first is the same as
  // doing it during the walk.
  std::string plus_as_blank(value);
  for (char& c : plus_as_blank) {
    if (c == '+') c = ' ';
  }
  return utf8_lossy(percent_decode(plus_as_blank));
}

records::OAuthRedirectResult parse_redirect_request(std::string_view request) {
  records::OAuthRedirectResult result;
  const std::string text = utf8_lossy(request);
  const auto target = second_piece(request_line(text));
  if (!target) return result;
  const auto mark = target->find('?');
  if (mark == std::string_view::npos) return result;
  std::string_view query = target->substr(mark + 1);
  while (true) {
    const auto amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    const auto equals = piece.find('=');
    const std::string_view key = piece.substr(0, equals);
    const std::string_view value =
        equals == std::string_view::npos ? std::string_view() : piece.substr(equals + 1);
    if (key == "code")
      result.code = percent_decode_query_value(value);
    else if (key == "state")
      result.state = percent_decode_query_value(value);
    else if (key == "error")
      result.error = percent_decode_query_value(value);
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return result;
}

}  // namespace kelmo::oauth
