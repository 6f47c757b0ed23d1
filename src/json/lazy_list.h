// A list argument read one element at a time as its operation goes through it, for a long list
// that the operation only writes away element by element (the rows of a database): reading the
// whole list first would build every element at once only to drop each after one use.
//
// It refers to the list's text, so an operation that takes one must keep its call's arguments
// until it returns (router/binding does, as for BorrowedText). Elements are read as a list of T
// reads them (value_text.h), refusals included; a refusal is worded by the function the
// argument's reader gives (shell/call_arguments.h names the argument and the command).
//
// An operation that writes as it reads must answer as if the list had been read first: a bad
// element is the answer even when the operation failed earlier for a reason of its own, and
// nothing it wrote is kept (it writes inside one transaction). refusal_or() gives that answer.
#pragma once

#include <functional>
#include <string_view>
#include <utility>
#include <vector>

#include "json/borrowed_text.h"
#include "json/value_text.h"

namespace kelmo {

template <class T>
class LazyList {
 public:
  using Refusal = std::function<Error(std::string_view detail)>;

  // The empty list.
  LazyList() = default;
  // The checked text of an array.
  explicit LazyList(std::string_view text) : text_(text) {}

  void word_refusals(Refusal refusal) { refusal_ = std::move(refusal); }

  // Reads the elements in order and calls `fn(T&&)`, which returns Status, on each. Stops at the
  // first element that is refused (its refusal, worded) or the first failure of `fn` (as it is).
  template <class Fn>
  Status for_each(Fn&& fn) const {
    Status status;
    ListElementReader<T> reader;
    json_elements_at(text_, skip_json_blanks(text_, 0), [&](std::size_t at) {
      std::size_t end = 0;
      Result<T> item = reader.read(text_, at, end);
      if (!item) {
        status = std::unexpected(worded(item.error()));
      } else {
        status = fn(std::move(*item));
      }
      return status ? end : std::string_view::npos;
    });
    return status;
  }

  // The refusal of the first element that is refused, else `failure`: the answer of an operation
  // that failed on its own, as the list read in full before it ran would have given it.
  Status refusal_or(Status failure) const {
    if (auto read = for_each([](T&&) { return Status{}; }); !read) return read;
    return failure;
  }

 private:
  Error worded(const Error& error) const { return refusal_ ? refusal_(error.message) : error; }

  std::string_view text_ = "[]";
  Refusal refusal_;
};

// Anything but an array is refused as a list of T refuses it; an array is read later.
template <class T>
struct TextReader<LazyList<T>> {
  static Result<LazyList<T>> read(std::string_view text) {
    const std::size_t open = skip_json_blanks(text, 0);
    if (open >= text.size() || text[open] != '[') {
      auto refused = read_parsed_text<std::vector<T>>(text);
      if (!refused) return std::unexpected(std::move(refused.error()));
      return LazyList<T>();  // not reached: only an array reads as a list
    }
    return LazyList<T>(text);
  }
};

// Written as the empty list it is by default: an example for harnesses (router/binding).
template <class T>
struct ValueKind<LazyList<T>> {
  static nlohmann::ordered_json write(const LazyList<T>&) {
    return nlohmann::ordered_json::array();
  }
};

template <class T>
inline constexpr bool borrows_text_v<LazyList<T>> = true;

}  // namespace kelmo
