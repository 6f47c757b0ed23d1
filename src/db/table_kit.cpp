/*
 * Builds and runs single statements for table access, handing any database error back to the
 * caller.
 */
#include "db/table_kit.h"

#include <fmt/format.h>

namespace kelmo::db {

Status execute(const DbPool& pool, std::string_view sql, ParamList values) {
  return pool.with_connection([&](Connection& conn) -> Status {
    if (auto done = conn.execute(sql, values); !done)
      return std::unexpected(std::move(done.error()));
    return {};
  });
}

Result<double> next_position(Connection& conn, std::string_view max_sql, ParamList values) {
  auto max = query_value<double>(conn, max_sql, values);
  if (!max) return std::unexpected(max.error());
  // `*max` is the optional and `**max` its number: 2.5 gives 3.5, NULL gives 1.
  return *max ? **max + 1.0 : 1.0;
}

Result<std::int64_t> PatchUpdate::execute(Connection& conn, std::string_view where,
                                          ParamList where_values) {
  // An empty SET list would be an SQL syntax error.
  if (assignments_.empty()) return 0;
  // SET's placeholders precede WHERE's, so its values come first; copying keeps `values_`
  // unchanged.
  std::vector<Param> all = values_;
  for (std::size_t i = 0; i < where_values.size(); ++i) all.push_back(where_values[i]);
  const std::string sql = fmt::format("UPDATE {} SET {} WHERE {}", table_, assignments_, where);
  return conn.execute(sql, all);
}

}  // namespace kelmo::db
