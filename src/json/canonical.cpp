// Our own reader because the work it replaces (parse into a tree, write the tree, free it) was
// most of the cost of storing and answering page content, and no library writes our canonical
// form straight from text. Its rules mirror nlohmann's parser and text.cpp's writer.
#include "json/canonical.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <optional>
#include <vector>

#include "json/float_text.h"
#include "json/scan.h"
#include "json/stable_sort_small.h"
#include "json/string_scan.h"

namespace kelmo {

namespace {

constexpr char kHex[] = "0123456789abcdef";

using json_detail::utf8_length;

// One object member in the text written so far: where its key and its whole "key":value are.
struct Member {
  std::size_t key_begin;
  std::size_t key_size;
  bool key_decoded;  // the key holds escapes; its decoded bytes are in the key arena
  std::size_t begin;
  std::size_t end;
};

// Writes when kWrite, else only checks. Recursion is bounded by the depth limit.
//
// Its smallest steps are inlined by force: with several kinds of reader in this file the
// compiler stopped inlining them, which cost the checking pass a quarter more instructions.
template <bool kWrite>
class Reader {
 public:
  Reader(std::string_view in, std::size_t max_depth, std::string* out,
         JsonOutline* outline = nullptr)
      : in_(in), max_depth_(max_depth), out_(out), outline_(outline) {}

  Status read() {
    skip_blanks();
    if (!value(0)) return failure();
    skip_blanks();
    if (pos_ != in_.size()) return failure();
    return {};
  }

  // The one value that starts at `at`, whatever follows it; the index past it.
  Result<std::size_t> read_value_at(std::size_t at) {
    pos_ = at;
    if (!value(0)) return std::unexpected(failure().error());
    return pos_;
  }

 private:
  Status failure() const {
    if (too_deep_) return fail("JSON nested deeper than {} levels", max_depth_);
    return fail("invalid JSON at byte {}", pos_);
  }

  [[gnu::always_inline]] void put(char c) {
    if constexpr (kWrite) out_->push_back(c);
  }
  [[gnu::always_inline]] void put(std::string_view text) {
    if constexpr (kWrite) out_->append(text);
  }

  [[gnu::always_inline]] bool at(char c) const { return pos_ < in_.size() && in_[pos_] == c; }

  [[gnu::always_inline]] void skip_blanks() {
    while (pos_ < in_.size()) {
      const char c = in_[pos_];
      if (c != ' ' && c != '\n' && c != '\r' && c != '\t') return;
      ++pos_;
    }
  }

  bool value(std::size_t depth) {
    if (pos_ >= in_.size()) return false;
    switch (in_[pos_]) {
      case '{':
        return object(depth + 1);
      case '[':
        return array(depth + 1);
      case '"':
        return string();
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      default:
        return number();
    }
  }

  bool literal(std::string_view word) {
    if (in_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    put(word);
    return true;
  }

  bool enter(std::size_t level) {
    if (level > max_depth_) {
      too_deep_ = true;
      return false;
    }
    return true;
  }

  bool array(std::size_t level) {
    if (!enter(level)) return false;
    ++pos_;
    put('[');
    skip_blanks();
    if (at(']')) {
      ++pos_;
      put(']');
      return true;
    }
    while (true) {
      if (!value(level)) return false;
      skip_blanks();
      if (at(']')) break;
      if (!at(',')) return false;
      ++pos_;
      put(',');
      skip_blanks();
    }
    ++pos_;
    put(']');
    return true;
  }

  std::string_view key_of(const Member& m) const {
    const std::string& holder = m.key_decoded ? keys_ : *out_;
    return std::string_view(holder).substr(m.key_begin, m.key_size);
  }

  bool object(std::size_t level) {
    if (!enter(level)) return false;
    ++pos_;
    put('{');
    skip_blanks();
    if (at('}')) {
      ++pos_;
      put('}');
      return true;
    }
    const std::size_t first = members_.size();
    const std::size_t keys_mark = keys_.size();
    const std::size_t body = kWrite ? out_->size() : 0;
    bool sorted = true;
    // The outline holds the top object's members and those of its members' object values.
    const bool outlining = outline_ != nullptr && (level == 1 || (level == 2 && outlined_top_));
    if (level == 1) outlined_top_ = outlining;
    while (true) {
      if (!at('"')) return false;
      Member m{};
      if constexpr (kWrite) m.begin = out_->size();
      escaped_ = false;
      const std::size_t key_begin = pos_;
      if (!string()) return false;
      const std::string_view key = in_.substr(key_begin, pos_ - key_begin);
      if constexpr (kWrite) note_key(m);
      skip_blanks();
      if (!at(':')) return false;
      ++pos_;
      put(':');
      skip_blanks();
      if (outlining && level == 1) {
        outline_->members.push_back({key, {}});
        outline_->inner.emplace_back();
      }
      const std::size_t value_begin = pos_;
      if (!value(level)) return false;
      if (outlining) {
        const std::string_view value = in_.substr(value_begin, pos_ - value_begin);
        if (level == 1) {
          outline_->members.back().value = value;
        } else {
          outline_->inner.back().push_back({key, value});
        }
      }
      if constexpr (kWrite) {
        m.end = out_->size();
        if (members_.size() > first && !json_key_less(key_of(members_.back()), key_of(m))) {
          sorted = false;
        }
        members_.push_back(m);
      }
      skip_blanks();
      if (at('}')) break;
      if (!at(',')) return false;
      ++pos_;
      put(',');
      skip_blanks();
    }
    ++pos_;
    if constexpr (kWrite) {
      if (!sorted) reorder(first, body);
      members_.resize(first);
      keys_.resize(keys_mark);
    }
    put('}');
    return true;
  }

  // The key just written at m.begin, as its decoded bytes.
  void note_key(Member& m) {
    const std::string_view written =
        std::string_view(*out_).substr(m.begin + 1, out_->size() - m.begin - 2);
    if (!escaped_) {
      m.key_begin = m.begin + 1;
      m.key_size = written.size();
      return;
    }
    // The writer's escapes only: \" \\ \b \f \n \r \t and \u00XX.
    m.key_decoded = true;
    m.key_begin = keys_.size();
    for (std::size_t i = 0; i < written.size(); ++i) {
      char c = written[i];
      if (c == '\\') {
        const char e = written[++i];
        switch (e) {
          case 'b':
            c = '\b';
            break;
          case 'f':
            c = '\f';
            break;
          case 'n':
            c = '\n';
            break;
          case 'r':
            c = '\r';
            break;
          case 't':
            c = '\t';
            break;
          case 'u':
            c = static_cast<char>(
                std::strtoul(std::string(written.substr(i + 3, 2)).c_str(), nullptr, 16));
            i += 4;
            break;
          default:
            c = e;
            break;
        }
      }
      keys_.push_back(c);
    }
    m.key_size = keys_.size() - m.key_begin;
  }

  // Rewrites the members of the object whose text starts at `body` in ascending key order; of
  // equal keys the last one stays, as in a parsed value.
  void reorder(std::size_t first, std::size_t body) {
    const std::size_t count = members_.size() - first;
    order_.resize(count);
    std::iota(order_.begin(), order_.end(), first);
    stable_sort_small(order_.begin(), order_.end(), [&](std::size_t a, std::size_t b) {
      return json_key_less(key_of(members_[a]), key_of(members_[b]));
    });
    kept_.clear();
    for (std::size_t i = 0; i < count; ++i) {
      const Member& m = members_[order_[i]];
      if (i + 1 < count && json_key_equal(key_of(members_[order_[i + 1]]), key_of(m))) continue;
      kept_.push_back(order_[i]);
    }
    // The largest member (a document's content, say) is moved once, straight to its place; the
    // others go through the scratch buffer. The result is never longer than the text it
    // replaces, so it fits where that text was.
    const auto size_of = [&](std::size_t k) {
      return members_[kept_[k]].end - members_[kept_[k]].begin;
    };
    std::size_t largest = 0;
    for (std::size_t k = 1; k < kept_.size(); ++k) {
      if (size_of(k) > size_of(largest)) largest = k;
    }
    scratch_.clear();
    std::size_t place = body;  // where the largest member goes
    for (std::size_t k = 0; k < kept_.size(); ++k) {
      if (k == largest) continue;
      const Member& m = members_[kept_[k]];
      scratch_.append(*out_, m.begin, m.end - m.begin);
      if (k < largest) place += size_of(k) + 1;
    }
    char* data = out_->data();
    std::memmove(data + place, data + members_[kept_[largest]].begin, size_of(largest));
    std::size_t at = body;
    std::size_t from = 0;
    for (std::size_t k = 0; k < kept_.size(); ++k) {
      if (k == largest) {
        at = place + size_of(k);
        continue;
      }
      if (k > largest) data[at++] = ',';
      std::memcpy(data + at, scratch_.data() + from, size_of(k));
      at += size_of(k);
      from += size_of(k);
      if (k < largest) data[at++] = ',';
    }
    out_->resize(at);
  }

  bool hex4(unsigned& value) {
    if (pos_ + 4 > in_.size()) return false;
    value = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = in_[pos_++];
      value <<= 4;
      if (c >= '0' && c <= '9') {
        value |= static_cast<unsigned>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        value |= static_cast<unsigned>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        value |= static_cast<unsigned>(c - 'A' + 10);
      } else {
        return false;
      }
    }
    return true;
  }

  void put_code_point(unsigned cp) {
    if constexpr (!kWrite) return;
    switch (cp) {
      case '"':
        return put("\\\"");
      case '\\':
        return put("\\\\");
      case '\b':
        return put("\\b");
      case '\f':
        return put("\\f");
      case '\n':
        return put("\\n");
      case '\r':
        return put("\\r");
      case '\t':
        return put("\\t");
      default:
        break;
    }
    if (cp < 0x20) {
      const char escaped[] = {'\\', 'u', '0', '0', kHex[cp >> 4], kHex[cp & 0xF]};
      return put(std::string_view(escaped, sizeof escaped));
    }
    if (cp < 0x80) return put(static_cast<char>(cp));
    if (cp < 0x800) {
      put(static_cast<char>(0xC0 | (cp >> 6)));
    } else if (cp < 0x10000) {
      put(static_cast<char>(0xE0 | (cp >> 12)));
      put(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    } else {
      put(static_cast<char>(0xF0 | (cp >> 18)));
      put(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      put(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    }
    put(static_cast<char>(0x80 | (cp & 0x3F)));
  }

  // The escape after a backslash at pos_.
  bool escape() {
    ++pos_;
    if (pos_ >= in_.size()) return false;
    const char e = in_[pos_++];
    switch (e) {
      case '"':
        put_code_point('"');
        return true;
      case '\\':
        put_code_point('\\');
        return true;
      case '/':
        put('/');
        return true;
      case 'b':
        put_code_point('\b');
        return true;
      case 'f':
        put_code_point('\f');
        return true;
      case 'n':
        put_code_point('\n');
        return true;
      case 'r':
        put_code_point('\r');
        return true;
      case 't':
        put_code_point('\t');
        return true;
      case 'u':
        break;
      default:
        return false;
    }
    unsigned cp = 0;
    if (!hex4(cp)) return false;
    if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      unsigned low = 0;
      if (in_.substr(pos_, 2) != "\\u") return false;
      pos_ += 2;
      if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    put_code_point(cp);
    return true;
  }

  bool string() {
    std::size_t run = pos_;  // start of the bytes not yet copied, the opening quote first
    ++pos_;
    while (true) {
      pos_ = json_detail::find_string_stop<true>(in_, pos_);
      if (pos_ >= in_.size()) return false;
      const auto c = static_cast<unsigned char>(in_[pos_]);
      if (c == '"') break;
      if (c == '\\') {
        escaped_ = true;
        put(in_.substr(run, pos_ - run));
        if (!escape()) return false;
        run = pos_;
      } else if (c < 0x20) {
        return false;
      } else {
        const std::size_t length = utf8_length(in_, pos_);
        if (length == 0) return false;
        pos_ += length;
      }
    }
    ++pos_;
    put(in_.substr(run, pos_ - run));
    return true;
  }

  bool digits() {
    const std::size_t start = pos_;
    while (pos_ < in_.size() && in_[pos_] >= '0' && in_[pos_] <= '9') ++pos_;
    return pos_ > start;
  }

  bool number() {
    const std::size_t start = pos_;
    const bool negative = at('-');
    if (negative) ++pos_;
    if (at('0')) {
      ++pos_;
    } else if (pos_ < in_.size() && in_[pos_] >= '1' && in_[pos_] <= '9') {
      digits();
    } else {
      return false;
    }
    bool is_float = false;
    if (at('.')) {
      ++pos_;
      if (!digits()) return false;
      is_float = true;
    }
    if (at('e') || at('E')) {
      ++pos_;
      if (at('+') || at('-')) ++pos_;
      if (!digits()) return false;
      is_float = true;
    }
    const std::string_view token = in_.substr(start, pos_ - start);
    if (!is_float) {
      // An integer within 64 bits keeps its digits; "-0" reads as the integer 0.
      const char* first = token.data();
      const char* last = token.data() + token.size();
      if (negative) {
        std::int64_t n = 0;
        if (std::from_chars(first, last, n).ec == std::errc()) {
          put(n == 0 ? std::string_view("0") : token);
          return true;
        }
      } else {
        std::uint64_t n = 0;
        if (std::from_chars(first, last, n).ec == std::errc()) {
          put(token);
          return true;
        }
      }
    }
    const std::optional<double> value = read_json_float(token);
    if (!value) {
      pos_ = start;
      return false;
    }
    if constexpr (kWrite) append_json_float(*out_, *value);
    return true;
  }

  std::string_view in_;
  std::size_t pos_ = 0;
  std::size_t max_depth_;
  std::string* out_;
  bool too_deep_ = false;
  JsonOutline* outline_;
  bool outlined_top_ = false;  // the top value is an object being outlined
  bool escaped_ = false;  // the string just read held an escape
  std::vector<Member> members_;  // the members of the objects being read, innermost last
  std::string keys_;             // decoded keys that held escapes
  std::vector<std::size_t> order_;
  std::vector<std::size_t> kept_;
  std::string scratch_;
};

}  // namespace

namespace {

// Text that is its own canonical form (what the program stores, and content sent in that form
// already) is taken as it stands after the one pass of canonical_check.cpp, which does not look
// at the strings of text checked before (kChecked) again; other text is written by the writer,
// which also says why text is refused. The writer checks what it writes even for text checked
// before: skipping its UTF-8 checks measured no faster, and one writer is less to keep right.
template <bool kChecked>
Result<std::string> write_canonical(std::string_view text, std::size_t max_depth) {
  const auto as_is = kChecked ? checked_canonical_value_end(text, 0)
                              : canonical_value_end(text, 0, max_depth);
  if (as_is == text.size()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  Reader<true> reader(text, max_depth, &out);
  if (auto read = reader.read(); !read) return std::unexpected(std::move(read.error()));
  return out;
}

template <bool kChecked>
Result<std::string> write_canonical_at(std::string_view text, std::size_t at, std::size_t& end,
                                       std::size_t max_depth) {
  const auto as_is = kChecked ? checked_canonical_value_end(text, at)
                              : canonical_value_end(text, at, max_depth);
  if (as_is) {
    end = *as_is;
    return std::string(text.substr(at, end - at));
  }
  std::string out;
  out.reserve(std::min<std::size_t>(text.size() - std::min(at, text.size()), 8192));
  Reader<true> reader(text, max_depth, &out);
  auto read = reader.read_value_at(at);
  if (!read) return std::unexpected(std::move(read.error()));
  end = *read;
  return out;
}

}  // namespace

Result<std::string> canonical_json(std::string_view text, std::size_t max_depth) {
  return write_canonical<false>(text, max_depth);
}

Result<std::string> canonical_json_at(std::string_view text, std::size_t at, std::size_t& end,
                                      std::size_t max_depth) {
  return write_canonical_at<false>(text, at, end, max_depth);
}

Result<std::string> canonical_checked_json(std::string_view text) {
  return write_canonical<true>(text, MAX_JSON_DEPTH);
}

Result<std::string> canonical_checked_json_at(std::string_view text, std::size_t at,
                                              std::size_t& end) {
  return write_canonical_at<true>(text, at, end, MAX_JSON_DEPTH);
}

bool valid_json(std::string_view text, std::size_t max_depth) {
  return Reader<false>(text, max_depth, nullptr).read().has_value();
}

bool valid_json(std::string_view text, std::size_t max_depth, JsonOutline& outline) {
  outline = {};
  return Reader<false>(text, max_depth, nullptr, &outline).read().has_value();
}

}  // namespace kelmo
