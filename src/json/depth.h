// One nesting limit for every JSON text the program takes in. Parsing is iterative, but
// copying, converting, comparing and writing a JSON value recurse once per level, so a value
// nested deeply enough would overflow a thread's stack. Text deeper than the limit is refused
// where it enters (a call's argument) and reads as unreadable where it was stored; so every
// value the program holds is at most MAX_JSON_DEPTH levels deep, and so is every recursion.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string_view>

namespace kelmo {

// Levels of arrays and objects: `1` has none, `[]` one, `{"a":[1]}` two.
inline constexpr std::size_t MAX_JSON_DEPTH = 512;

// Whether the arrays and objects of `text` nest at most `limit` levels deep, counted by one
// pass over the text (brackets inside strings do not count). Exact for valid JSON; for any
// other text it bounds what a parser would build before it finds the fault.
bool json_depth_within(std::string_view text, std::size_t limit = MAX_JSON_DEPTH);

// Stored JSON text as a value; discarded (is_discarded()) when the text is not JSON (a NUL
// byte anywhere included) or nests deeper than MAX_JSON_DEPTH, which callers treat alike: as
// unreadable text.
nlohmann::json parse_stored_json(std::string_view text);

// Stored JSON text read back: the value the whole text holds (white space around it allowed),
// whatever its kind, or an empty object when the text is not one JSON value. A cache that
// holds unreadable text then still answers, as if nothing were stored.
nlohmann::json parse_json_or_empty_object(std::string_view text);

}  // namespace kelmo
