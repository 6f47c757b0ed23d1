// The one way the program starts a long-lived thread, so that each has a name, a stack size
// chosen on purpose and an owner: joined by whoever started it, or detached to run until the
// process ends.
//
// Names: a thread's name is its in-program name and, cut to what the system keeps, its name at
// operating-system level (support/platform.h). Only
// threads started here are named at that level. The main thread is never renamed there, since
// its system name is the process's name: it keeps "main" as its in-program name alone.
//
// Thread-safety: start and join from any thread; a JoinedThread is owned by one thread.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "support/result.h"

namespace kelmo {

struct ThreadOptions {
  std::string name;             // empty: an unnamed thread, at every level
  std::size_t stack_bytes = 0;  // 0: the system's default for new threads
};

// A running thread that its owner joins. Destroying one that was not joined joins it.
class JoinedThread {
 public:
  JoinedThread() = default;
  JoinedThread(JoinedThread&&) noexcept;
  JoinedThread& operator=(JoinedThread&&) noexcept;
  ~JoinedThread();

  // Waits for the thread's body to return. Does nothing on a thread already joined.
  void join();
  bool joinable() const { return static_cast<bool>(handle_); }

 private:
  friend Result<JoinedThread> start_joined_thread(ThreadOptions, std::function<void()>);
  struct Handle;
  std::unique_ptr<Handle> handle_;
};

// Starts `body` on a new thread. Fails with the system's text ("Resource temporarily
// unavailable", ...) when no thread can be made; `body` then never runs.
Result<JoinedThread> start_joined_thread(ThreadOptions options, std::function<void()> body);
// The same for a thread nobody waits for: it runs until its body returns or the process ends.
Status start_detached_thread(ThreadOptions options, std::function<void()> body);

// The in-program name of the calling thread: the name it was started with, "main" on the main
// thread (once set_main_thread_name has run), and empty on any other thread.
std::string_view current_thread_name();
// Gives the calling thread the in-program name "main"; start-up calls it on the main thread.
void set_main_thread_name();

}  // namespace kelmo
