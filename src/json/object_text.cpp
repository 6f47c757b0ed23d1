/*
 * One scan gathers the members in text order, then they are sorted and reduced to one per key; the
 * resulting views point into the caller's text or decoded_, so the next read invalidates them.
 */
#include "json/object_text.h"

#include "json/stable_sort_small.h"

namespace kelmo {

void ObjectText::clear() {
  found_.clear();
  content_.clear();
}

void ObjectText::read(std::string_view text) {
  clear();
  const std::size_t at = skip_json_blanks(text, 0);
  if (at < text.size() && text[at] == '{') {
    json_members_at(text, at, found_, [text](std::string_view, std::size_t value) {
      return skip_json_value(text, value);
    });
  }
  sort_members();
}

// Matches by address, not by content, and leaves the moved-from entry behind, so take each value
// once.
std::optional<RawJson> ObjectText::take_content(const char* value) {
  for (auto& [at, raw] : content_) {
    if (at == value) return std::move(raw);
  }
  return std::nullopt;
}

void ObjectText::sort_members() {
  // Keys that hold escapes are decoded here; room for all of them up front keeps the views
  // into these strings valid.
  decoded_.clear();
  members_.clear();
  members_.reserve(found_.size());
  for (const JsonMember& m : found_) {
    const std::string_view key = m.key.substr(1, m.key.size() - 2);
    if (key.find('\\') == std::string_view::npos) {
      members_.push_back({key, m.value});
      continue;
    }
    if (decoded_.empty()) decoded_.reserve(found_.size());
    decoded_.push_back(json_string_value(m.key));
    members_.push_back({decoded_.back(), m.value});
  }
  // Equal keys must stay in text order for the loop below to keep the last: b:1, a:2, b:3 sorts to
  // a:2, b:1, b:3 and leaves a:2, b:3.
  stable_sort_small(members_.begin(), members_.end(),
                    [](const Member& a, const Member& b) { return json_key_less(a.key, b.key); });
  std::size_t kept = 0;
  for (std::size_t i = 0; i < members_.size(); ++i) {
    if (i + 1 < members_.size() && json_key_equal(members_[i + 1].key, members_[i].key)) continue;
    members_[kept++] = members_[i];
  }
  members_.resize(kept);
}

}  // namespace kelmo
