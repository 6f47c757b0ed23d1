#include "support/command_harness.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "app/run.h"
#include "db/database.h"
#include "router/router.h"
#include "support/json_text.h"

namespace kelmo::testing {

namespace {

class NullBackend final : public shell::Backend {
 public:
  Result<int> run(shell::AppHandle, std::function<Status()>) override { return 0; }
  Status deliver_event(std::string_view, const nlohmann::ordered_json&) override { return {}; }
  void exit(int) override {}
};

template <class T>
T must(Result<T> result, std::string_view what) {
  if (!result) throw std::runtime_error(std::string(what) + ": " + result.error().message);
  return std::move(*result);
}

}  // namespace

CommandHarness::CommandHarness(db::PoolSettings settings)
    : active_(std::make_shared<ActivePageState>()) {
  pool_ = must(db::init_database(dir_.path(), settings), "init_database");
  shell::Builder builder;
  builder.backend(std::make_unique<NullBackend>()).invoke_handler(log_ipc_command);
  app_ = must(builder.build(shell::AppContext{}), "build app");
  app_.manage(pool_);
  app_.manage(active_);
}

std::string CommandHarness::call(std::string_view name, const nlohmann::json& args) {
  std::optional<shell::Answer> got;
  shell::Call call;
  call.name = std::string(name);
  call.payload = args;
  call.responder = shell::Responder([&](shell::Answer a) { got = std::move(a); });
  app_.handle_call(call);
  if (!got) return "unanswered";
  if (got->ok) return "ok: " + to_json_text(got->value);
  if (got->value.is_string()) return "err: " + got->value.get<std::string>();
  return "err (not a string): " + to_json_text(got->value);
}

nlohmann::json CommandHarness::call_ok(std::string_view name, const nlohmann::json& args) {
  const std::string answer = call(name, args);
  if (!answer.starts_with("ok: ")) {
    ADD_FAILURE() << name << " failed: " << answer;
    return nullptr;
  }
  return nlohmann::json::parse(answer.substr(4));
}

void CommandHarness::exec(std::string_view sql) {
  auto conn = must(pool_->get(), "pool");
  if (auto done = conn->execute_batch(sql); !done) {
    throw std::runtime_error("SQL failed: " + done.error().message + "\n" + std::string(sql));
  }
}

void CommandHarness::exec(std::string_view sql, db::ParamList values) {
  auto conn = must(pool_->get(), "pool");
  if (auto done = conn->execute(sql, values); !done) {
    throw std::runtime_error("SQL failed: " + done.error().message + "\n" + std::string(sql));
  }
}

std::vector<std::string> CommandHarness::column(std::string_view sql, db::ParamList values) {
  auto conn = must(pool_->get(), "pool");
  auto as_text = [](const db::Row& row) -> Result<std::string> {
    if (auto integer = row.get<std::optional<std::int64_t>>(0)) {
      return *integer ? std::to_string(**integer) : std::string("NULL");
    }
    if (auto text = row.get<std::string>(0)) return text;
    auto real = row.get<double>(0);
    if (!real) return std::unexpected(real.error());
    return fmt::format("{}", *real);
  };
  return must(conn->query_all(sql, values, as_text), sql);
}

std::string CommandHarness::value(std::string_view sql, db::ParamList values) {
  auto rows = column(sql, values);
  if (rows.size() != 1) throw std::runtime_error("expected one row from: " + std::string(sql));
  return rows.front();
}

}  // namespace kelmo::testing
