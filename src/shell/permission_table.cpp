#include "shell/permission_table.h"

#include <limits>
#include <optional>
#include <stdexcept>

namespace kelmo::shell {

namespace {

// One walk over the set serves both directions, so that reading takes the fields in exactly
// the order in which writing put them.
class Writer {
 public:
  static constexpr bool kReading = false;
  void number(std::uint64_t& value) { table.numbers.push_back(value); }
  void text(std::string& value) { add(value); }
  void json(nlohmann::json& value) { add(value.dump()); }
  PermissionTable table;

 private:
  void add(std::string_view value) {
    table.text += value;
    if (table.text.size() > std::numeric_limits<std::uint32_t>::max()) {
      throw std::runtime_error("the permission table's texts pass 4 GiB");
    }
    table.text_ends.push_back(static_cast<std::uint32_t>(table.text.size()));
  }
};

class Reader {
 public:
  static constexpr bool kReading = true;
  Reader(std::span<const std::uint64_t> numbers, std::string_view text,
         std::span<const std::uint32_t> text_ends)
      : numbers_(numbers), text_(text), text_ends_(text_ends) {}
  void number(std::uint64_t& value) {
    if (next_number_ == numbers_.size()) throw std::runtime_error("the permission table ends early");
    value = numbers_[next_number_++];
  }
  void text(std::string& value) { value = next_text(); }
  void json(nlohmann::json& value) { value = nlohmann::json::parse(next_text()); }
  bool at_end() const {
    return next_number_ == numbers_.size() && next_text_ == text_ends_.size();
  }

 private:
  std::string_view next_text() {
    if (next_text_ == text_ends_.size()) {
      throw std::runtime_error("the permission table ends early");
    }
    const std::size_t start = next_text_ == 0 ? 0 : text_ends_[next_text_ - 1];
    const std::size_t end = text_ends_[next_text_++];
    if (end < start || end > text_.size()) {
      throw std::runtime_error("the permission table's texts are out of order");
    }
    return text_.substr(start, end - start);
  }
  std::span<const std::uint64_t> numbers_;
  std::string_view text_;
  std::span<const std::uint32_t> text_ends_;
  std::size_t next_number_ = 0;
  std::size_t next_text_ = 0;
};

template <class Io>
void walk(Io& io, std::string& value) {
  io.text(value);
}

template <class Io>
void walk(Io& io, nlohmann::json& value) {
  io.json(value);
}

template <class Io>
void walk(Io& io, std::uint64_t& value) {
  io.number(value);
}

template <class Io>
void walk(Io& io, bool& value) {
  std::uint64_t number = value ? 1 : 0;
  io.number(number);
  value = number != 0;
}

template <class Io, class T>
void walk(Io& io, std::vector<T>& values) {
  std::uint64_t count = values.size();
  io.number(count);
  if constexpr (Io::kReading) values.resize(count);
  for (auto& value : values) walk(io, value);
}

template <class Io, class T>
void walk(Io& io, std::optional<T>& value) {
  bool present = value.has_value();
  walk(io, present);
  if (present && !value) value.emplace();
  if (value) walk(io, *value);
}

template <class Io, class K, class V, class C>
void walk(Io& io, std::map<K, V, C>& map) {
  std::uint64_t count = map.size();
  io.number(count);
  if constexpr (Io::kReading) {
    for (std::uint64_t i = 0; i < count; ++i) {
      K key{};
      walk(io, key);
      V value{};
      walk(io, value);
      map.emplace_hint(map.end(), std::move(key), std::move(value));
    }
  } else {
    for (auto& [key, value] : map) {
      K copy = key;
      walk(io, copy);
      walk(io, value);
    }
  }
}

template <class Io>
void walk(Io& io, GrantEntry& entry) {
  walk(io, entry.windows);
  walk(io, entry.webviews);
  walk(io, entry.scope);
}

template <class Io>
void walk(Io& io, Scope& scope) {
  walk(io, scope.allow);
  walk(io, scope.deny);
}

template <class Io>
void walk(Io& io, PermissionSet& set) {
  walk(io, set.allowed);
  walk(io, set.denied);
  walk(io, set.command_scopes);
  walk(io, set.global_scopes);
  walk(io, set.check_app_commands);
  walk(io, set.manifests);
}

}  // namespace

PermissionTable write_permission_table(const PermissionSet& set) {
  Writer writer;
  PermissionSet copy = set;
  walk(writer, copy);
  return std::move(writer.table);
}

PermissionSet read_permission_table(std::span<const std::uint64_t> numbers, std::string_view text,
                                    std::span<const std::uint32_t> text_ends) {
  Reader reader(numbers, text, text_ends);
  PermissionSet set;
  walk(reader, set);
  if (!reader.at_end()) throw std::runtime_error("the permission table goes on after the set");
  return set;
}

}  // namespace kelmo::shell
