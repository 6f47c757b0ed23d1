// An object read out of checked JSON text as a sorted value holds it, without building the
// value: its members by key in ascending byte order, the last of equal keys, keys with escapes
// decoded. Record readers take their fields from here (records/codec.h).
//
// Content (RawJson) is put in canonical form in the scan that finds where it ends, so that its
// text is read once rather than skipped and then read.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/raw_json.h"
#include "json/scan.h"

namespace kelmo {

// One object's members, and room that a list of objects reuses from one to the next, so that
// a long list does not allocate it again for each of them.
class ObjectText {
 public:
  struct Member {
    std::string_view key;    // decoded, no quotes
    std::string_view value;  // the value's text
  };

  // Reads the object whose '{' is at `at` in checked text and returns the index just past it.
  // `is_content(name)` says whether the value under a key written without escapes (`name`,
  // no quotes) is content; such a value, unless null, is put in canonical form as it is met.
  template <class IsContent>
  std::size_t read_at(std::string_view text, std::size_t at, IsContent&& is_content) {
    clear();
    const std::size_t end =
        json_members_at(text, at, found_, [&](std::string_view key, std::size_t value) {
          if (text[value] != 'n' && is_content(key.substr(1, key.size() - 2))) {
            std::size_t value_end = 0;
            if (auto raw = RawJson::from_checked_text_at(text, value, value_end)) {
              content_.emplace_back(text.data() + value, std::move(*raw));
              return value_end;
            }
          }
          return skip_json_value(text, value);
        });
    sort_members();
    return end;
  }
  // Reads the checked object `text` (white space around it allowed); no content is read early.
  void read(std::string_view text);

  // The members, sorted by key, each key once (the last one written).
  const std::vector<Member>& members() const { return members_; }

  // The content read early for the value whose text starts at `value`, moved out; none when
  // that value was not read early.
  std::optional<RawJson> take_content(const char* value);

 private:
  void clear();
  void sort_members();

  std::vector<JsonMember> found_;
  std::vector<std::pair<const char*, RawJson>> content_;
  std::vector<Member> members_;
  std::vector<std::string> decoded_;  // keys that held escapes
};

}  // namespace kelmo
