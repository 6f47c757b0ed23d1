// A migrated kelmo.db with its pool in a folder of the test's, and the few helpers the queue
// tests use to seed and read it directly.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/database.h"
#include "db/pool.h"

namespace kelmo::testing {

class QueueDb {
 public:
  explicit QueueDb(const std::filesystem::path& data_dir) {
    auto built = db::init_database(data_dir);
    if (!built) throw std::runtime_error(built.error().message);
    pool = *built;
  }

  // Runs a batch of statements; a failure fails the test.
  void exec(std::string_view sql) const {
    auto conn = pool->get();
    ASSERT_TRUE(conn) << conn.error().message;
    auto done = (*conn)->execute_batch(sql);
    ASSERT_TRUE(done) << done.error().message << "\n" << sql;
  }

  // The first column of every row as text; NULL reads "NULL".
  std::vector<std::string> texts(std::string_view sql) const {
    auto conn = pool->get();
    EXPECT_TRUE(conn) << conn.error().message;
    if (!conn) return {};
    auto rows = (*conn)->query_all(sql, {}, [](const db::Row& row) -> Result<std::string> {
      auto value = row.get<std::optional<std::string>>(0);
      if (!value) return std::unexpected(value.error());
      return value->value_or("NULL");
    });
    EXPECT_TRUE(rows) << rows.error().message << "\n" << sql;
    return rows ? *rows : std::vector<std::string>{};
  }

  // Every queue entry as "id operation entity_type entity_id payload status retries last_error".
  std::vector<std::string> queue() const {
    return texts(
        "SELECT id || ' ' || operation || ' ' || entity_type || ' ' || entity_id || ' ' || "
        "payload || ' ' || status || ' ' || retries || ' ' || COALESCE(last_error, 'NULL') "
        "FROM sync_queue ORDER BY id");
  }

  std::int64_t enqueue(std::string_view operation, std::string_view entity_type,
                       std::string_view entity_id, std::string_view payload,
                       std::string_view status = "pending") const {
    auto conn = pool->get();
    EXPECT_TRUE(conn) << conn.error().message;
    if (!conn) return 0;
    auto done = (*conn)->execute(
        "INSERT INTO sync_queue (operation, entity_type, entity_id, payload, status) "
        "VALUES (?1, ?2, ?3, ?4, ?5)",
        {operation, entity_type, entity_id, payload, status});
    EXPECT_TRUE(done) << done.error().message;
    return (*conn)->last_insert_rowid();
  }

  std::shared_ptr<db::DbPool> pool;
};

}  // namespace kelmo::testing
