// The small kit every table access goes through, beside Connection's own query helpers and
// DbPool::with_connection: the mapper of a one-column row, one statement on a connection of
// its own, one value read with "no row" and NULL folded into none, the next position of an ordered
// list, and the UPDATE of a partial change.
//
// Thread-safety: as the connection's (one thread at a time).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/connection.h"
#include "db/pool.h"

namespace kelmo::db {

// A row mapper for the query helpers of Connection: the row's first column read as T, by the
// rules of Row::read_into.
template <class T>
Result<T> first_column(const Row& row) {
  T value{};
  if (auto read = row.read_into(&value); !read) return std::unexpected(std::move(read.error()));
  return value;
}

// Runs a query whose first column of its first row is the value; no row and NULL both answer
// none. Another failure (a wrong storage class included) answers its error.
template <class T>
Result<std::optional<T>> query_value(Connection& conn, std::string_view sql,
                                     ParamList values = {}) {
  auto value = conn.query_optional(sql, values, first_column<std::optional<T>>);
  if (!value) return std::unexpected(value.error());
  if (!*value) return std::optional<T>();
  return std::move(**value);
}

// Runs one statement to completion on a connection checked out for it, for a command whose only
// database work it is; the number of rows changed is not kept.
Status execute(const DbPool& pool, std::string_view sql, ParamList values = {});

// Where a new item of an ordered list goes: the current maximum plus 1, or 1 in an empty list.
// `max_sql` answers one value, the list's MAX(position) (NULL when the list is empty).
Result<double> next_position(Connection& conn, std::string_view max_sql, ParamList values = {});

// An UPDATE of the columns a partial change names. The SET list is made only of the constant
// assignments given here (each with its own `?`), so no outside text reaches the SQL; every
// value is bound. Text values are held by reference and must outlive execute().
class PatchUpdate {
 public:
  // `table` is a constant table name of the caller's.
  explicit PatchUpdate(std::string_view table) : table_(table) {}

  // An assignment with one `?`, such as "title = ?", and its value.
  PatchUpdate& set(std::string_view assignment, Param value) {
    assign(assignment);
    values_.push_back(value);
    return *this;
  }
  // An assignment with no value, such as "dirty = 1" or "parent_id = NULL".
  PatchUpdate& assign(std::string_view assignment) {
    if (!assignments_.empty()) assignments_ += ", ";
    assignments_ += assignment;
    return *this;
  }
  bool empty() const { return assignments_.empty(); }

  // Runs "UPDATE {table} SET {assignments} WHERE {where}" with the assignments' values followed
  // by `where_values`; answers the number of rows changed. With no assignment it changes
  // nothing and answers 0.
  Result<std::int64_t> execute(Connection& conn, std::string_view where, ParamList where_values);

 private:
  std::string_view table_;
  std::string assignments_;
  std::vector<Param> values_;
};

}  // namespace kelmo::db
