#include "sync/operations.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>

#include "db/database.h"
#include "support/temp_dir.h"

namespace kelmo::sync {
namespace {

TEST(Operations, EveryNameRoundTripsAndNoOtherNameIsKnown) {
  std::set<std::string_view> names;
  for (const auto& info : OPERATIONS) {
    EXPECT_TRUE(names.insert(info.name).second) << "two operations named " << info.name;
    EXPECT_EQ(operation_named(info.name), info.operation) << info.name;
    EXPECT_EQ(operation_info(info.operation).name, info.name);
  }
  // Names are matched byte for byte: the queue stores exactly what the front end sent.
  for (std::string_view unknown : {"", "CreatePage", "createpage", "createPage ", "deleteFile"}) {
    EXPECT_EQ(operation_named(unknown), std::nullopt) << unknown;
  }
}

TEST(Operations, DiscardUndoesExactlyTheCreates) {
  const std::set<std::string_view> creates = {"createPage",     "createDatabase", "createRow",
                                              "createProperty", "createView",     "addFavorite",
                                              "uploadFile"};
  for (const auto& info : OPERATIONS) {
    EXPECT_EQ(discard_undoes_create(info.name), creates.contains(info.name)) << info.name;
  }
  EXPECT_FALSE(discard_undoes_create("someFutureCreate"));
}

// The local deletes run against the real schema: each statement must prepare and take the
// entity id as its one parameter, and every entity that a local create brings into being
// (everything but an upload, which removes its own row and file) must have some.
TEST(Operations, LocalDeletesExistForEveryLocallyCreatedEntityAndFitTheSchema) {
  testing::TempDir dir;
  auto pool = db::init_database(dir.path());
  ASSERT_TRUE(pool) << pool.error().message;
  auto conn = (*pool)->get();
  ASSERT_TRUE(conn) << conn.error().message;
  for (const auto& info : OPERATIONS) {
    const auto statements = local_delete_statements(info.entity_type);
    if (info.entity_type == "file") {
      EXPECT_TRUE(statements.empty());
      continue;
    }
    EXPECT_FALSE(statements.empty()) << info.entity_type;
    for (std::string_view sql : statements) {
      auto prepared = (*conn)->prepare(sql);
      ASSERT_TRUE(prepared) << prepared.error().message << "\n" << sql;
      EXPECT_EQ(prepared->parameter_count(), 1) << sql;
    }
  }
  EXPECT_TRUE(local_delete_statements("workspace").empty());
}

}  // namespace
}  // namespace kelmo::sync
