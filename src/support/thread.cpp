/*
 * Starts named POSIX threads, joined or detached. Both public starters go through start_thread,
 * which passes a heap-allocated Start to thread_main; that sets the thread's names, then runs the
 * body. For a joined thread, a Handle holds the pthread_t, and its presence means a join is still
 * owed.
 */
#include "support/thread.h"

#include <pthread.h>

#include <cstring>
#include <utility>

#include "support/platform.h"

namespace kelmo {

namespace {

thread_local std::string current_name;

struct Start {
  std::string name;
  std::function<void()> body;
};

void* thread_main(void* arg) {
  std::unique_ptr<Start> start(static_cast<Start*>(arg));
  if (!start->name.empty()) platform::name_this_thread(start->name);
  current_name = std::move(start->name);
  std::function<void()> body = std::move(start->body);
  // Frees the emptied Start now, since the body may run as long as the process.
  start.reset();
  body();
  return nullptr;
}

Result<pthread_t> start_thread(ThreadOptions options, std::function<void()> body, bool detached) {
  pthread_attr_t attr;
  if (const int rc = ::pthread_attr_init(&attr); rc != 0) return fail(std::strerror(rc));
  // The first failure in rc skips the later steps, so the attributes are still destroyed and the
  // unique_ptr frees the Start.
  int rc = 0;
  if (options.stack_bytes != 0) rc = ::pthread_attr_setstacksize(&attr, options.stack_bytes);
  if (rc == 0 && detached) rc = ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  auto start = std::make_unique<Start>(Start{std::move(options.name), std::move(body)});
  pthread_t thread{};
  if (rc == 0) rc = ::pthread_create(&thread, &attr, thread_main, start.get());
  ::pthread_attr_destroy(&attr);
  if (rc != 0) return fail(std::strerror(rc));
  start.release();  // the new thread owns it now
  return thread;
}

}  // namespace

struct JoinedThread::Handle {
  pthread_t thread;
};

JoinedThread::JoinedThread(JoinedThread&&) noexcept = default;

JoinedThread& JoinedThread::operator=(JoinedThread&& other) noexcept {
  if (this != &other) {
    // Replacing an unjoined handle would lose its thread, so this waits for that thread's body
    // first.
    join();
    handle_ = std::move(other.handle_);
  }
  return *this;
}

JoinedThread::~JoinedThread() { join(); }

void JoinedThread::join() {
  if (!handle_) return;
  ::pthread_join(handle_->thread, nullptr);
  // An empty handle makes a later join or the destructor return at once; a pthread_t must not be
  // joined twice.
  handle_.reset();
}

Result<JoinedThread> start_joined_thread(ThreadOptions options, std::function<void()> body) {
  // Allocated first: once the thread runs, nothing may fail before someone can join it.
  auto handle = std::make_unique<JoinedThread::Handle>();
  auto thread = start_thread(std::move(options), std::move(body), /*detached=*/false);
  if (!thread) return std::unexpected(std::move(thread.error()));
  handle->thread = *thread;
  JoinedThread joined;
  joined.handle_ = std::move(handle);
  return joined;
}

Status start_detached_thread(ThreadOptions options, std::function<void()> body) {
  auto thread = start_thread(std::move(options), std::move(body), /*detached=*/true);
  if (!thread) return std::unexpected(std::move(thread.error()));
  return {};
}

// The view points into the calling thread's own string, so it must not outlive that thread.
std::string_view current_thread_name() { return current_name; }

void set_main_thread_name() { current_name = "main"; }

}  // namespace kelmo
