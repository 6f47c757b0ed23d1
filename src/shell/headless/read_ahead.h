// How far the headless reader reads ahead of the answers: the calls read and not yet answered
// (tasks included), counted and measured by the length of their request lines. Past either
// limit the reader waits for answers, so a client that pipes in far more than the program can
// serve fills neither the memory with calls nor with request text. A line longer than the byte
// limit is still served, once everything before it has been answered.
//
// Large calls (a request over `large_call_bytes`) are also counted apart, and at most
// `large_calls` of them are read ahead at once: each holds its values while it runs, some times
// the size of its request, and calls that write the database wait for each other anyway, so
// more of them at once would only add up their memory.
//
// It also says when to give freed heap back: the request text of the answered calls is a floor
// of what they allocated, and once that passes `trim_after_bytes` since the last time, the
// caller trims the heap.
//
// Thread-safety: every member may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace kelmo::shell::headless {

class ReadAhead {
 public:
  struct Limits {
    std::size_t calls = 64;
    std::size_t bytes = std::size_t{64} << 20;
    std::size_t trim_after_bytes = std::size_t{16} << 20;
    std::size_t large_call_bytes = std::size_t{1} << 20;
    std::size_t large_calls = 2;
  };

  ReadAhead() = default;
  explicit ReadAhead(Limits limits) : limits_(limits) {}

  // Whether a call of `bytes` of request text may start now.
  bool has_room(std::size_t bytes);
  // Waits for room for a call of `bytes`, or for no call to be running: false when `deadline`
  // passed first.
  bool wait_for_room_until(std::size_t bytes, std::chrono::steady_clock::time_point deadline);
  bool wait_until_idle_until(std::chrono::steady_clock::time_point deadline);

  void start(std::size_t bytes);
  // Answers true when the heap should be trimmed now.
  [[nodiscard]] bool finish(std::size_t bytes);

 private:
  bool room_locked(std::size_t bytes) const;
  bool is_large(std::size_t bytes) const { return bytes > limits_.large_call_bytes; }

  Limits limits_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t calls_ = 0;
  std::size_t bytes_ = 0;
  std::size_t large_ = 0;
  std::size_t answered_since_trim_ = 0;
};

}  // namespace kelmo::shell::headless
