// The headless bridge's read-ahead with scheme requests: each one counts as work in flight from
// the line that asks for it to its answer, as a call does; and a call of a line too large for the
// reader to keep its buffer reads its arguments from that buffer after the reader moved on.
#include "shell/headless/headless_backend.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "shell/call_arguments.h"

namespace kelmo::shell::headless {
namespace {

using namespace std::chrono_literals;

// A scheme whose handler keeps every request unanswered until the test lets them go, as a
// handler busy with slow work would; from then on it answers at once.
class HeldScheme {
 public:
  SchemeHandler handler() {
    return [this](AppHandle, SchemeRequest, SchemeResponder responder) {
      std::unique_lock lock(mutex_);
      if (released_) {
        lock.unlock();
        responder.respond(SchemeResponse{204, {}, ""});
        return;
      }
      held_.push_back(std::move(responder));
      changed_.notify_all();
    };
  }
  bool wait_for_held(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 30s, [&] { return held_.size() >= count; });
  }
  std::size_t held() {
    std::lock_guard lock(mutex_);
    return held_.size();
  }
  void release() {
    std::vector<SchemeResponder> held;
    {
      std::lock_guard lock(mutex_);
      released_ = true;
      held.swap(held_);
    }
    for (auto& responder : held) responder.respond(SchemeResponse{204, {}, ""});
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<SchemeResponder> held_;
  bool released_ = false;
};

// The headless program's bridge over temporary files: `lines` scheme requests on its input.
struct Bridge {
  std::FILE* in = std::tmpfile();
  std::FILE* out = std::tmpfile();
  HeldScheme scheme;
  AppHandle app;

  explicit Bridge(int lines) {
    for (int id = 1; id <= lines; ++id) {
      std::fprintf(in, "{\"id\":%d,\"scheme\":{\"uri\":\"held://localhost/x\"}}\n", id);
    }
    std::rewind(in);
    Builder builder;
    builder.backend(make_backend(in, out)).register_uri_scheme_protocol("held", scheme.handler());
    auto built = builder.build(AppContext{});
    EXPECT_TRUE(built) << built.error().message;
    if (built) app = *built;
  }
  ~Bridge() {
    std::fclose(in);
    std::fclose(out);
  }
  std::size_t answers() {
    std::rewind(out);
    std::size_t count = 0;
    for (int c; (c = std::fgetc(out)) != EOF;) count += c == '\n';
    return count;
  }
};

TEST(HeadlessBackend, StopsReadingSchemeLinesWhileTheLimitOfAnswersIsOutstanding) {
  Bridge bridge(1000);
  ASSERT_TRUE(bridge.app);
  auto run = std::async(std::launch::async, [&] { return bridge.app.run(); });
  ASSERT_TRUE(bridge.scheme.wait_for_held(64));
  // Time for a reader that does not count them to run on through the rest of the input.
  EXPECT_EQ(run.wait_for(300ms), std::future_status::timeout);
  EXPECT_EQ(bridge.scheme.held(), 64u);
  bridge.scheme.release();
  auto status = run.get();
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(bridge.answers(), 1000u);
}

TEST(HeadlessBackend, WaitsAtTheEndOfInputForSchemeRequestsStillUnanswered) {
  Bridge bridge(3);
  ASSERT_TRUE(bridge.app);
  auto run = std::async(std::launch::async, [&] { return bridge.app.run(); });
  ASSERT_TRUE(bridge.scheme.wait_for_held(3));
  EXPECT_EQ(run.wait_for(300ms), std::future_status::timeout);
  bridge.scheme.release();
  auto status = run.get();
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_EQ(bridge.answers(), 3u);
}

TEST(HeadlessBackend, ACallOfALargeLineReadsItsArgumentsAfterTheReaderMovedOn) {
  // Past the size of buffer the reader keeps, so that the call is handed the line's buffer.
  const std::string big(3 << 20, 'a');
  std::FILE* in = std::tmpfile();
  std::FILE* out = std::tmpfile();
  std::fprintf(in, "{\"id\":1,\"cmd\":\"size\",\"args\":{\"text\":\"%s\"}}\n", big.c_str());
  std::fprintf(in, "{\"id\":2,\"cmd\":\"size\",\"args\":{\"text\":\"bc\"}}\n");
  std::rewind(in);
  Builder builder;
  builder.backend(make_backend(in, out)).invoke_handler([&big](AppHandle, Call& call) {
    auto text = read_argument<std::string>(call, "size", "text");
    if (!text) {
      call.responder.reject(text.error().message);
    } else {
      call.responder.resolve(*text == big ? std::int64_t{-1}
                                          : static_cast<std::int64_t>(text->size()));
    }
    return true;
  });
  auto app = builder.build(AppContext{});
  ASSERT_TRUE(app) << app.error().message;
  auto status = app->run();
  ASSERT_TRUE(status) << status.error().message;
  std::rewind(out);
  std::vector<std::string> answers;
  char line[256];
  while (std::fgets(line, sizeof line, out) != nullptr) answers.emplace_back(line);
  std::sort(answers.begin(), answers.end());
  EXPECT_EQ(answers, (std::vector<std::string>{"{\"id\":1,\"ok\":-1}\n", "{\"id\":2,\"ok\":2}\n"}));
  std::fclose(in);
  std::fclose(out);
}

// An exit asked for while requests are running ends the bridge only once they are answered
// (within the bound), with the code asked for, whether the input had ended or not; the lines
// not yet read are not taken.
TEST(HeadlessBackend, AnExitWaitsForTheRequestsRunningAndEndsWithItsCode) {
  for (const int lines : {3, 100}) {
    SCOPED_TRACE(lines);
    Bridge bridge(lines);
    ASSERT_TRUE(bridge.app);
    auto run = std::async(std::launch::async, [&] { return bridge.app.run(); });
    const std::size_t running = std::min(lines, 64);  // the read-ahead's limit
    ASSERT_TRUE(bridge.scheme.wait_for_held(running));
    bridge.app.exit(7);
    EXPECT_EQ(run.wait_for(300ms), std::future_status::timeout);
    bridge.scheme.release();
    auto status = run.get();
    ASSERT_TRUE(status) << status.error().message;
    EXPECT_EQ(*status, 7);
    EXPECT_EQ(bridge.answers(), running);
  }
}

}  // namespace
}  // namespace kelmo::shell::headless
