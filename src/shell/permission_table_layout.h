// The order in which a permission set is laid out in its constant tables
// (shell/permission_table.h): one walk over the set serves both directions, so that reading
// takes the fields in exactly the order in which the build's writer
// (tools/permission_table_writer.cpp) put them.
//
// An `Io` has `static constexpr bool kReading`, and `number(std::uint64_t&)`,
// `text(std::string&)` and `json(nlohmann::json&)`, which either take the value or set it.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "shell/permissions.h"

namespace kelmo::shell::permission_table_layout {

// Every overload is declared before any is defined, so that each finds the others whatever
// the order of nesting.
template <class Io>
void walk(Io& io, std::string& value);
template <class Io>
void walk(Io& io, nlohmann::json& value);
template <class Io>
void walk(Io& io, std::uint64_t& value);
template <class Io>
void walk(Io& io, bool& value);
template <class Io, class T>
void walk(Io& io, std::vector<T>& values);
template <class Io, class T>
void walk(Io& io, std::optional<T>& value);
template <class Io, class K, class V, class C>
void walk(Io& io, std::map<K, V, C>& map);
template <class Io>
void walk(Io& io, GrantEntry& entry);
template <class Io>
void walk(Io& io, Scope& scope);
template <class Io>
void walk(Io& io, PermissionSet& set);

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

}  // namespace kelmo::shell::permission_table_layout
