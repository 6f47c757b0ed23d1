// Reading a kind of value (value_kinds.h) straight from JSON text that is known to be valid
// (a request the bridge checked), so that parts read as RawJson are never built as trees.
// The result, refusals included, is the same as parsing the text and reading the value:
// lists and optional values are walked in the text; RawJson is put in canonical form from the
// text in one pass; records have their own reader (records/codec.h); every other kind parses
// its own text, which for them is small, and reads the value.
#pragma once

#include <string_view>
#include <vector>

#include "support/json_scan.h"
#include "support/raw_json.h"
#include "support/value_kinds.h"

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

// A string without escapes is its own bytes; the text was checked as UTF-8 already.
template <>
struct TextReader<std::string> {
  static Result<std::string> read(std::string_view text) {
    if (text.size() >= 2 && text.front() == '"' && text.back() == '"' &&
        text.find('\\') == std::string_view::npos) {
      return std::string(text.substr(1, text.size() - 2));
    }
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

template <>
struct TextReader<RawJson> {
  static Result<RawJson> read(std::string_view text) {
    auto canonical = canonical_json(text);
    if (!canonical) return std::unexpected(std::move(canonical.error()));
    return RawJson{std::move(*canonical)};
  }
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

template <class T>
struct TextReader<std::vector<T>> {
  static Result<std::vector<T>> read(std::string_view text) {
    if (json_kind(text) != '[') return read_parsed_text<std::vector<T>>(text);
    if constexpr (ReadsObjectsInPlace<T>) {
      std::vector<T> out;
      typename TextReader<T>::Scratch scratch;
      std::size_t at = skip_json_blanks(text, skip_json_blanks(text, 0) + 1);
      while (at < text.size() && text[at] != ']') {
        std::size_t end = 0;
        Result<T> item;
        if (text[at] == '{') {
          item = TextReader<T>::read_object_at(text, at, end, scratch);
        } else {
          end = skip_json_value(text, at);
          item = read_value_text<T>(text.substr(at, end - at));
        }
        if (!item) return std::unexpected(std::move(item.error()));
        out.push_back(std::move(*item));
        at = skip_json_blanks(text, end);
        if (at < text.size() && text[at] == ',') at = skip_json_blanks(text, at + 1);
      }
      return out;
    } else {
      const auto elements = json_elements(text);
      std::vector<T> out;
      out.reserve(elements.size());
      for (std::string_view element : elements) {
        auto item = read_value_text<T>(element);
        if (!item) return std::unexpected(std::move(item.error()));
        out.push_back(std::move(*item));
      }
      return out;
    }
  }
};

}  // namespace kelmo
