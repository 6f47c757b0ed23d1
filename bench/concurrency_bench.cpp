// Eight clients at once, each calling a mix of page commands through the router as the bridge
// pool would: reads, service stores, local edits (which also write the queue) and searches.
// Reports each kind's median and 99th-percentile latency, and how many calls failed with
// "database is locked" (the goal: none).
#include <algorithm>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_env.h"

namespace kelmo {
namespace {

using bench::Env;
using nlohmann::json;

// Each iteration makes 8 * 200 = 1,600 calls. 200 is a multiple of the four kinds, so each client
// makes 50 calls of each and a kind gains 400 samples per iteration.
constexpr int kClients = 8;
constexpr int kCallsPerClient = 200;
constexpr int kPages = 500;

json page(int i) {
  return {
      {"id", "page-" + std::to_string(i)},
      {"workspace_id", "w"},
      {"title", "Page " + std::to_string(i)},
      {"updated_at", "2024-02-01T00:00:00+00:00"},
      {"content",
       {{"type", "doc"},
        {"content", json::array({{{"type", "paragraph"}, {"text", std::string(2000, 'x')}}})}}}};
}

struct Kind {
  const char* name;
  json (*args)(int n);
};

// The position of a kind here is also its index in the latency vectors. Page numbers are taken
// modulo kPages, so page arguments always name a seeded page: call 1,234 goes to page-234.
const Kind kKinds[] = {
    {"get_cached_page",
     [](int n) {
       return json{{"page_id", "page-" + std::to_string(n % kPages)}};
     }},
    {"cache_page",
     [](int n) {
       return json{{"page", page(n % kPages)}};
     }},
    {"update_page_locally",
     [](int n) {
       return json{{"page_id", "page-" + std::to_string(n % kPages)},
                   {"params", {{"title", "Edited " + std::to_string(n)}}}};
     }},
    {"search_cached_pages",
     [](int) {
       return json{{"workspace_id", "w"}, {"query", "page 1"}};
     }},
};
constexpr int kKindCount = sizeof kKinds / sizeof kKinds[0];

// Sorts the caller's vector in place and takes the sample at the truncated rank, without
// interpolation: of 400 values, p = 0.99 gives 0.99 * 399 = 395.01, so index 395. Gives 0 when
// empty.
double percentile(std::vector<double>& values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1));
  return values[at];
}

// One database serves all iterations and is not reset between them, so later iterations run on the
// edits left by earlier ones; the samples and failure counts accumulate too.
void BM_ConcurrentClients(benchmark::State& state) {
  Env env;
  json pages = json::array();
  for (int i = 0; i < kPages; ++i) pages.push_back(page(i));
  env.call("cache_pages", {{"workspace_id", "w"}, {"pages", std::move(pages)}});

  std::vector<std::vector<double>> latencies(kKindCount);
  std::size_t locked = 0;
  std::size_t failed = 0;
  std::mutex mutex;
  for (auto _ : state) {
    const auto start = bench::Clock::now();
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
      // The client number is captured by value because the loop changes it while the threads run.
      clients.emplace_back([&, c] {
        // Samples stay in the thread until its calls are done, so that clients don't wait on the
        // mutex between timed calls.
        std::vector<std::vector<double>> mine(kKindCount);
        std::size_t my_locked = 0;
        std::size_t my_failed = 0;
        for (int n = 0; n < kCallsPerClient; ++n) {
          // Clients start at staggered kinds, so different commands overlap: at n = 0, client 1
          // stores a page while client 2 edits one.
          const int k = (c + n) % kKindCount;
          shell::Call call = Env::request(kKinds[k].name, kKinds[k].args(c * kCallsPerClient + n));
          std::optional<shell::Answer> got;
          call.responder = shell::Responder([&](shell::Answer a) { got = std::move(a); });
          const auto began = bench::Clock::now();
          env.app().handle_call(call);
          mine[k].push_back(
              std::chrono::duration<double, std::micro>(bench::Clock::now() - began).count());
          // A call without an answer by the time handle_call returns counts as failed. Locked
          // calls are a subset of the failed ones, and failed calls keep their latency sample.
          if (!got || !got->ok) {
            ++my_failed;
            if (got && to_json_text(got->value).find("database is locked") != std::string::npos) {
              ++my_locked;
            }
          }
        }
        std::lock_guard lock(mutex);
        for (int k = 0; k < kKindCount; ++k) {
          latencies[k].insert(latencies[k].end(), mine[k].begin(), mine[k].end());
        }
        locked += my_locked;
        failed += my_failed;
      });
    }
    // After the joins no thread touches the shared totals, so they are read below without the
    // mutex.
    for (auto& client : clients) client.join();
    state.SetIterationTime(std::chrono::duration<double>(bench::Clock::now() - start).count());
  }
  for (int k = 0; k < kKindCount; ++k) {
    const std::string name = kKinds[k].name;
    state.counters[name + "_p50_us"] = percentile(latencies[k], 0.50);
    state.counters[name + "_p99_us"] = percentile(latencies[k], 0.99);
  }
  state.counters["locked"] = static_cast<double>(locked);
  state.counters["failed"] = static_cast<double>(failed);
}

}  // namespace
}  // namespace kelmo

BENCHMARK(kelmo::BM_ConcurrentClients)->UseManualTime()->Unit(benchmark::kMillisecond);
