// The data folder as others see it. Several programs on one folder: started at once (a
// double-click on the launcher does it), on a fresh folder or on a file of any earlier schema
// version, and writing side by side; each must start, answer and keep every edit, and the file
// must stay sound and at the current version. And after an orderly end, kelmo.db alone (as a
// backup or a copy takes it) holds every table and row.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "db/connection.h"
#include "db/migrations.h"
#include "db/table_kit.h"
#include "reliability/bridge_session.h"
#include "reliability/db_snapshot.h"
#include "reliability/edit_stream.h"
#include "support/program.h"
#include "support/sanitizers.h"
#include "support/temp_dir.h"

namespace kelmo {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr int kPrograms = 8;

std::filesystem::path db_file(const std::filesystem::path& home) {
  return testing::data_folder(home) / "kelmo.db";
}

std::int64_t schema_version(const std::filesystem::path& file) {
  auto conn = db::Connection::open(file);
  if (!conn) return -1;
  auto version = db::read_schema_version(*conn);
  return version ? *version : -1;
}

// A kelmo.db left by an earlier release: scripts 1 to `version` applied, in the journal mode a
// new file has, so the programs also race to switch it to write-ahead logging.
void make_database_at(const std::filesystem::path& home, std::int64_t version) {
  std::filesystem::create_directories(testing::data_folder(home));
  auto conn = db::Connection::open(db_file(home));
  ASSERT_TRUE(conn) << conn.error().message;
  for (std::int64_t k = 1; k <= version; ++k) {
    ASSERT_TRUE(conn->execute_batch(db::MIGRATIONS[static_cast<std::size_t>(k - 1)]));
  }
  ASSERT_TRUE(conn->execute_batch(fmt::format("PRAGMA user_version={}", version)));
}

std::size_t count_of(const std::string& text, std::string_view piece) {
  std::size_t count = 0;
  for (auto at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) {
    ++count;
  }
  return count;
}

// Counts the answer lines of a growing output, each line once however often it is asked.
class AnswerCount {
 public:
  std::size_t operator()(const std::string& out) {
    for (auto end = out.find('\n', scanned_); end != std::string::npos;
         end = out.find('\n', scanned_)) {
      if (out.compare(scanned_, 6, "{\"id\":") == 0) ++count_;
      scanned_ = end + 1;
    }
    return count_;
  }

 private:
  std::size_t scanned_ = 0;
  std::size_t count_ = 0;
};

struct StartCase {
  std::int64_t version;  // of the file the programs find; 0 is a fresh folder
  int rounds;
};

TEST(SharedDataFolder, ProgramsStartingTogetherApplyEachMigrationOnce) {
  // A round costs about a second on two cores (several under the sanitizers); the fresh folder
  // is the common race.
  constexpr int kFreshRounds = KELMO_TEST_SLOW_SANITIZER ? 8 : 20;
  const StartCase cases[] = {{0, kFreshRounds}, {1, 2}, {2, 2}, {3, 2}, {4, 2}};
  const std::string requests =
      R"({"id":1,"cmd":"greet","args":{"name":"Ada"}})"
      "\n"
      R"({"id":2,"cmd":"get_sync_queue_count","args":{}})"
      "\n";
  for (const auto& c : cases) {
    for (int round = 0; round < c.rounds; ++round) {
      SCOPED_TRACE(fmt::format("from version {}, round {}", c.version, round));
      testing::TempDir home;
      if (c.version > 0) make_database_at(home.path(), c.version);
      std::vector<std::unique_ptr<testing::RunningProgram>> programs;
      for (int i = 0; i < kPrograms; ++i) {
        programs.push_back(std::make_unique<testing::RunningProgram>(
            std::vector<std::string>{KELMO_BINARY, "--headless"},
            testing::headless_environment(home.path())));
        programs.back()->send(requests);
        programs.back()->close_input();
      }
      std::size_t migrations_logged = 0;
      for (auto& program : programs) {
        const auto run = program->finish(60s);
        EXPECT_EQ(run.exit_status, 0) << run.err;
        EXPECT_NE(run.out.find(R"({"id":1,"ok":"Hello, Ada! Welcome to Kelmo Desktop."})"),
                  std::string::npos)
            << run.out << run.err;
        EXPECT_NE(run.out.find(R"({"id":2,"ok":)"), std::string::npos) << run.out << run.err;
        migrations_logged += count_of(run.err, "db: applied schema migration v");
      }
      // Between them the programs ran each missing script exactly once.
      EXPECT_EQ(migrations_logged, static_cast<std::size_t>(db::SCHEMA_VERSION - c.version));
      EXPECT_EQ(schema_version(db_file(home.path())), db::SCHEMA_VERSION);
      EXPECT_EQ(testing::integrity_check(db_file(home.path())), "ok");
      if (::testing::Test::HasFailure()) return;
    }
  }
}

// One writer: its own stream of local edits with a cache_page now and then, sent in batches,
// each batch answered before the next, until `until` (at least one batch, however slow the
// start). Answers every answer line it read.
std::string write_until(const std::filesystem::path& home, unsigned seed,
                        std::chrono::steady_clock::time_point until) {
  constexpr std::size_t kBatch = 16;
  auto edits = testing::local_edit_stream(4000, seed);
  testing::RunningProgram program({KELMO_BINARY, "--headless"},
                                  testing::headless_environment(home));
  std::size_t sent = 0;
  AnswerCount answers;
  while ((sent == 0 || std::chrono::steady_clock::now() < until) &&
         sent + kBatch <= edits.size()) {
    std::string batch;
    for (std::size_t i = 0; i < kBatch; ++i, ++sent) {
      json& edit = edits[sent];
      if (sent % 8 == 7) {
        edit["cmd"] = "cache_page";
        edit["args"] = {{"page",
                         {{"id", fmt::format("cached-{}-{}", seed, sent)},
                          {"workspace_id", "ws-1"},
                          {"title", "Cached"},
                          {"content", {{"text", "hello"}}}}}};
      }
      batch += edit.dump() + "\n";
    }
    program.send(batch);
    if (!program.wait_for_output([&](const std::string& out) { return answers(out) >= sent; },
                                 60s)) {
      break;
    }
  }
  program.close_input();
  auto run = program.finish(60s);
  EXPECT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(answers(run.out), sent) << "every edit sent is answered";
  return run.out;
}

TEST(SharedDataFolder, ProgramsWritingSideBySideAreNeverLockedOut) {
  testing::TempDir home;
  {
    // Migrated first: this is about writers, not about starting together.
    const auto started = testing::run_program({KELMO_BINARY, "--headless"}, "",
                                              testing::headless_environment(home.path()));
    ASSERT_EQ(started.exit_status, 0) << started.err;
  }
  const auto until = std::chrono::steady_clock::now() + 8s;
  std::vector<std::string> outputs(kPrograms);
  std::vector<std::thread> writers;
  for (int i = 0; i < kPrograms; ++i) {
    writers.emplace_back([&, i] { outputs[i] = write_until(home.path(), 100 + i, until); });
  }
  for (auto& writer : writers) writer.join();
  for (const auto& out : outputs) {
    EXPECT_EQ(count_of(out, "database is locked"), 0u);
    EXPECT_GT(count_of(out, "\"ok\":"), 0u) << "each program got some edits in";
  }
  EXPECT_EQ(testing::integrity_check(db_file(home.path())), "ok");
}

// How a run ends in order: after its last answer, either its input ends or it is told to exit.
struct Ending {
  const char* name;
  const char* last_line;  // sent after every edit was answered; none: the input just ends
};

TEST(OrderlyEnd, LeavesEveryTableAndRowInKelmoDbAlone) {
  const Ending endings[] = {
      {"end of input", nullptr},
      {"exit", R"({"id":"bye","cmd":"plugin:process|exit","args":{}})"},
  };
  for (const auto& ending : endings) {
    SCOPED_TRACE(ending.name);
    testing::TempDir home, copy;
    const auto edits = testing::local_edit_stream(300, 7);
    {
      testing::RunningProgram program({KELMO_BINARY, "--headless"},
                                      testing::headless_environment(home.path()));
      std::string input;
      for (const auto& edit : edits) input += edit.dump() + "\n";
      program.send(input);
      AnswerCount answers;
      ASSERT_TRUE(program.wait_for_output(
          [&](const std::string& out) { return answers(out) == edits.size(); }, 60s));
      if (ending.last_line != nullptr) program.send(std::string(ending.last_line) + "\n");
      program.close_input();
      const auto run = program.finish(60s);
      ASSERT_EQ(run.exit_status, 0) << run.err;
    }
    // Copied before anything opens the original: closing it would fold its log in.
    std::filesystem::copy_file(db_file(home.path()), copy.path() / "kelmo.db");
    const std::string data = testing::data_snapshot(db_file(home.path()));
    ASSERT_NE(data.find("db-1"), std::string::npos) << "the edits reached the database";
    EXPECT_EQ(testing::data_snapshot(copy.path() / "kelmo.db"), data);
    EXPECT_EQ(schema_version(copy.path() / "kelmo.db"), db::SCHEMA_VERSION);
    EXPECT_EQ(testing::integrity_check(copy.path() / "kelmo.db"), "ok");
  }
}

}  // namespace
}  // namespace kelmo
