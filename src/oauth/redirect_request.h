// Reading the browser's redirect request: only the query of the request target matters. A pure
// function of the bytes that were read, so that any input (truncated, binary, hostile) gives a
// result and never a fault.
#pragma once

#include <string>
#include <string_view>

#include "records/oauth_records.h"

namespace kelmo::oauth {

// The `code`, `state` and `error` of the request line's target query, each decoded by
// percent_decode_query_value; a key that is absent stays null. Bytes that are not UTF-8 read as
// U+FFFD. The method, the path and everything after the request line are ignored.
records::OAuthRedirectResult parse_redirect_request(std::string_view request);

// One query value: '+' is a blank, "%XX" with two hex digits is that byte, any other '%' stays;
// the bytes are then read as UTF-8 with U+FFFD for what is not.
std::string percent_decode_query_value(std::string_view value);

}  // namespace kelmo::oauth
