// JSON text checked and rewritten in one pass, without building a value: the path by which page
// content travels from a request to its row and back.
//
// The canonical form is exactly what parsing the text into a sorted JSON value and writing it
// with to_json_text (text.h) gives: no white space; object keys in ascending byte order,
// a key given twice keeping its last value; strings unescaped and escaped again as that writer
// escapes them; integers as their digits ("-0" is "0"), and numbers with a fraction or an
// exponent, or integers beyond 64 bits, as the float they read as, written in our float form.
// Text is accepted exactly when the parser would accept it: well-formed UTF-8 in strings,
// paired surrogate escapes, no float that overflows, white space only around the value.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "json/depth.h"
#include "json/scan.h"
#include "support/result.h"

namespace kelmo {

// The canonical text of `text`, or why it is refused: "JSON nested deeper than {limit} levels"
// or "invalid JSON at byte {offset}". Levels count as in depth.h.
Result<std::string> canonical_json(std::string_view text, std::size_t max_depth = MAX_JSON_DEPTH);

// The canonical text of the value that starts at `at` in `text` (no white space before it),
// whatever follows it; `end` is set just past the value. For reading a value out of checked
// text in the pass that finds where it ends.
Result<std::string> canonical_json_at(std::string_view text, std::size_t at, std::size_t& end,
                                      std::size_t max_depth = MAX_JSON_DEPTH);

// The same for text that valid_json has accepted, within the nesting limit (a request's
// arguments, checked with the whole line): canonical text is taken without checking its strings
// again. Text that was not so checked must go through the two above.
Result<std::string> canonical_checked_json(std::string_view text);
Result<std::string> canonical_checked_json_at(std::string_view text, std::size_t at,
                                              std::size_t& end);

// Whether `text` is one JSON value, nested at most `max_depth` levels, written exactly in its
// canonical form; and the index just past such a value starting at `at` in `text`, none when the
// value there is not so written. Such text may be taken as it stands, with no writing pass; a
// refusal here means only that the text needs the writer, which says whether it is JSON at all.
bool is_canonical_json(std::string_view text, std::size_t max_depth = MAX_JSON_DEPTH);
std::optional<std::size_t> canonical_value_end(std::string_view text, std::size_t at,
                                               std::size_t max_depth = MAX_JSON_DEPTH);
// The same for text that valid_json has accepted (see canonical_checked_json).
std::optional<std::size_t> checked_canonical_value_end(std::string_view text, std::size_t at);

// Whether `text` is one JSON value nested at most `max_depth` levels, by the same rules,
// writing nothing.
bool valid_json(std::string_view text, std::size_t max_depth = MAX_JSON_DEPTH);
// The same, and when `text` is an object, its outline (scan.h) with views into `text`;
// the outline is complete only when the text is valid.
bool valid_json(std::string_view text, std::size_t max_depth, JsonOutline& outline);

}  // namespace kelmo
