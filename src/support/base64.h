// Standard base64 (RFC 4648 alphabet, with padding), as the command boundary carries bytes.
// Encoding is libsodium's; decoding is our own, because callers are shown where and why a text
// is refused, which libsodium does not tell.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "support/result.h"

namespace kelmo::base64 {

std::string encode(std::string_view bytes);

// Decodes canonical standard base64: every quad complete, '=' only as the padding of the last
// quad, and no bits set beyond the last byte. A refusal names the first fault, checked in this
// order (offsets count from 0, a symbol is shown as its byte value):
//   "Invalid symbol {byte}, offset {offset}." a byte outside the alphabet, or a misplaced '='
//                                              (a trailing odd byte is checked before the rest);
//   "Invalid input length: {n}"                a last quad of a single symbol;
//   "Invalid padding"                          a last quad that is short of its '=' (or over);
//   "Invalid last symbol {byte}, offset {offset}." leftover bits that are not zero.
Result<std::string> decode_checked(std::string_view text);

// As decode_checked, without saying why.
std::optional<std::string> decode(std::string_view text);

}  // namespace kelmo::base64
