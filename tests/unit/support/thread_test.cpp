#include "support/thread.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <future>
#include <memory>
#include <string>

namespace kelmo {
namespace {

struct Seen {
  std::string in_program;
  std::string system;
  std::size_t stack_bytes = 0;
};

// What the calling thread knows of itself.
Seen look() {
  Seen seen;
  seen.in_program = std::string(current_thread_name());
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  seen.system = name;
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    pthread_attr_getstacksize(&attr, &seen.stack_bytes);
    pthread_attr_destroy(&attr);
  }
  return seen;
}

TEST(Thread, StartsJoinedAndDetachedThreadsWithTheirNamesAndStacks) {
  char creator[16] = {};
  pthread_getname_np(pthread_self(), creator, sizeof creator);
  struct Case {
    std::string name;
    std::size_t stack_bytes;
    std::string system_name;
  };
  const Case cases[] = {
      {"context", 8 * 1024 * 1024, "context"},
      // The system keeps 15 bytes; the program keeps the whole name.
      {"a-name-longer-than-fifteen", 0, "a-name-longer-t"},
      // An unnamed thread shows its creator's system name.
      {"", 2 * 1024 * 1024, creator},
  };
  for (const auto& c : cases) {
    for (const bool detached : {false, true}) {
      // Shared with the body: a detached thread may still be returning from set_value.
      auto seen = std::make_shared<std::promise<Seen>>();
      auto body = [seen] { seen->set_value(look()); };
      if (detached) {
        ASSERT_TRUE(start_detached_thread({c.name, c.stack_bytes}, body));
      } else {
        auto thread = start_joined_thread({c.name, c.stack_bytes}, body);
        ASSERT_TRUE(thread) << thread.error().message;
        thread->join();
        EXPECT_FALSE(thread->joinable());
      }
      const Seen got = seen->get_future().get();
      EXPECT_EQ(got.in_program, c.name);
      EXPECT_EQ(got.system, c.system_name);
      // At least: the C library may hand a new thread the larger cached stack of one that ended.
      EXPECT_GE(got.stack_bytes, c.stack_bytes) << c.name;
    }
  }
}

TEST(Thread, TheMainThreadIsMainOnlyInTheProgram) {
  char before[16] = {};
  pthread_getname_np(pthread_self(), before, sizeof before);
  set_main_thread_name();
  EXPECT_EQ(current_thread_name(), "main");
  char after[16] = {};
  pthread_getname_np(pthread_self(), after, sizeof after);
  EXPECT_STREQ(after, before);
}

TEST(Thread, AStackTheSystemRefusesIsAnErrorAndTheBodyNeverRuns) {
  bool ran = false;
  auto thread = start_joined_thread({"tiny", 1}, [&] { ran = true; });
  ASSERT_FALSE(thread);
  EXPECT_EQ(thread.error().message, "Invalid argument");
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace kelmo
