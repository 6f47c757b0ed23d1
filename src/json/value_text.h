// Reading a kind of value (value_kinds.h) straight from JSON text that is known to be valid
// (a request the bridge checked), so that parts read as RawJson are never built as trees.
// The result, refusals included, is the same as parsing the text and reading the value:
// lists and optional values are walked in the text; RawJson is put in canonical form from the
// text in one pass; records have their own reader (records/codec.h); every other kind parses
// its own text, which for them is small, and reads the value.
#pragma once

#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

#include "json/raw_json.h"
#include "json/scan.h"
#include "json/value_kinds.h"

namespace kelmo {

// The text parsed, then read as a value: the reading of every kind without a reader of its own,
// and of text whose shape a reader does not take (the value's reader then refuses it).
template <class T>
Result<T> read_parsed_text(std::string_view text) {
  nlohmann::json value = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return fail("invalid JSON");
  return read_value<T>(std::move(value));
}

template <class T>
struct TextReader {
  static Result<T> read(std::string_view text) { return read_parsed_text<T>(text); }
};

template <class T>
Result<T> read_value_text(std::string_view text) {
  return TextReader<T>::read(text);
}

// The bytes between the quotes of a string without escapes, which are the string itself (the
// text was checked as UTF-8 already); none for any other text.
inline std::optional<std::string_view> unescaped_string_bytes(std::string_view text) {
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"' &&
      text.find('\\') == std::string_view::npos) {
    return text.substr(1, text.size() - 2);
  }
  return std::nullopt;
}

template <>
struct TextReader<std::string> {
  static Result<std::string> read(std::string_view text) {
    if (auto bytes = unescaped_string_bytes(text)) return std::string(*bytes);
    return read_parsed_text<std::string>(text);
  }
};

template <>
struct TextReader<bool> {
  static Result<bool> read(std::string_view text) {
    if (text == "true") return true;
    if (text == "false") return false;
    return read_parsed_text<bool>(text);
  }
};

// A number is read where it stands, as the parser reads it: an integer within 64 bits as that
// integer ("-0" is 0), any other number correctly rounded; any other text, and a number that
// does not fit a double, takes the parser's road, refusals included.
template <>
struct TextReader<double> {
  static Result<double> read(std::string_view text) {
    if (auto number = number_as_parsed(text)) return *number;
    return read_parsed_text<double>(text);
  }

 private:
  static std::optional<double> number_as_parsed(std::string_view text) {
    if (text.empty() || !(text[0] == '-' || (text[0] >= '0' && text[0] <= '9'))) return {};
    const char* first = text.data();
    const char* last = text.data() + text.size();
    const auto whole = [last](std::from_chars_result read) {
      return read.ec == std::errc() && read.ptr == last;
    };
    if (text.find_first_of(".eE") == std::string_view::npos) {
      if (text[0] == '-') {
        std::int64_t n = 0;
        if (whole(std::from_chars(first, last, n))) return static_cast<double>(n);
      } else {
        std::uint64_t n = 0;
        if (whole(std::from_chars(first, last, n))) return static_cast<double>(n);
      }
    }
    double value = 0;
    if (whole(std::from_chars(first, last, value)) && std::isfinite(value)) return value;
    return {};
  }
};

template <>
struct TextReader<RawJson> {
  static Result<RawJson> read(std::string_view text) { return RawJson::from_checked_text(text); }
};

template <class T>
struct TextReader<std::optional<T>> {
  static Result<std::optional<T>> read(std::string_view text) {
    if (json_kind(text) == 'n') return std::optional<T>();
    auto inner = read_value_text<T>(text);
    if (!inner) return std::unexpected(std::move(inner.error()));
    return std::optional<T>(std::move(*inner));
  }
};

// A reader that can read an object where it stands and tell where it ends (records do) reads
// the elements of a list in the one scan that finds them.
template <class T>
concept ReadsObjectsInPlace = requires(std::string_view text, std::size_t at, std::size_t& end,
                                       typename TextReader<T>::Scratch& scratch) {
  { TextReader<T>::read_object_at(text, at, end, scratch) } -> std::same_as<Result<T>>;
};

// What a reader that reads objects in place keeps from one element to the next (nothing for
// other readers).
template <class T>
struct ScratchOf {
  struct type {};
};
template <ReadsObjectsInPlace T>
struct ScratchOf<T> {
  using type = typename TextReader<T>::Scratch;
};

// Reads the elements of a list one after another, keeping what its reader keeps from one element
// to the next.
template <class T>
class ListElementReader {
 public:
  // The element that starts at `at` in checked text; `end` is set past it.
  Result<T> read(std::string_view text, std::size_t at, std::size_t& end) {
    if constexpr (ReadsObjectsInPlace<T>) {
      if (text[at] == '{') return TextReader<T>::read_object_at(text, at, end, scratch_);
    }
    end = skip_json_value(text, at);
    return read_value_text<T>(text.substr(at, end - at));
  }

 private:
  [[no_unique_address]] typename ScratchOf<T>::type scratch_;
};

template <class T>
struct TextReader<std::vector<T>> {
  static Result<std::vector<T>> read(std::string_view text) {
    const std::size_t open = skip_json_blanks(text, 0);
    if (open >= text.size() || text[open] != '[') return read_parsed_text<std::vector<T>>(text);
    std::vector<T> out;
    ListElementReader<T> reader;
    std::optional<Error> error;
    json_elements_at(text, open, [&](std::size_t at) {
      std::size_t end = 0;
      Result<T> item = reader.read(text, at, end);
      if (!item) {
        error = std::move(item.error());
        return std::string_view::npos;
      }
      out.push_back(std::move(*item));
      return end;
    });
    if (error) return std::unexpected(std::move(*error));
    return out;
  }
};

}  // namespace kelmo
