// The soak: the headless program under eight concurrent clients of mixed commands for a given
// time, its sync worker cycling every second against a loopback service that flaps between
// answering 200, 503, resetting the connection and hanging. It passes when every request is
// answered exactly once, no answer is an error other than the expected ones, "database is
// locked" appears nowhere, and after the warm-up the program's memory grows by less than
// 5 MiB while its open files and threads do not grow at all. It prints the figures.
//
//   kelmo_soak <program> <seconds>
//
// The program must be a test build that honours KELMO_TEST_SYNC_INTERVAL_MS.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "db/connection.h"
#include "db/table_kit.h"
#include "soak_bridge.h"
#include "soak_clients.h"
#include "support/http_server.h"
#include "support/program.h"
#include "support/temp_dir.h"

namespace {

using namespace kelmo::soak;
using Clock = std::chrono::steady_clock;

// The service: a few seconds of each behaviour in turn.
kelmo::testing::HttpReply flapping_reply(Clock::time_point start) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start);
  switch ((seconds.count() / 3) % 4) {
    case 0:
      return kelmo::testing::http_reply(200, "ok");
    case 1:
      return kelmo::testing::http_reply(503, "busy");
    case 2: {
      kelmo::testing::HttpReply reply;
      reply.reset = true;
      return reply;
    }
    default: {
      kelmo::testing::HttpReply reply;
      reply.never_answer = true;
      return reply;
    }
  }
}

struct Memory {
  long rss_kib = -1;
  // The parts of RSS: the heap and other private memory, and the pages of mapped files (the
  // database, which SQLite maps, and its shared-memory index), which grow with the file.
  long anon_kib = -1;
  long file_kib = -1;
  long shmem_kib = -1;
};

struct Sample {
  double seconds;
  Memory memory;
  long fds;
  long threads;
  long database_kib;  // kelmo.db
  long log_kib;       // its write-ahead log
};

Memory memory_of(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  Memory memory;
  auto field = [&line](std::string_view name, long& value) {
    if (line.starts_with(name)) value = std::strtol(line.c_str() + name.size(), nullptr, 10);
  };
  while (std::getline(status, line)) {
    field("VmRSS:", memory.rss_kib);
    field("RssAnon:", memory.anon_kib);
    field("RssFile:", memory.file_kib);
    field("RssShmem:", memory.shmem_kib);
  }
  return memory;
}

long entries_in(const std::filesystem::path& folder) {
  std::error_code ec;
  long count = 0;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end;
       it.increment(ec)) {
    ++count;
  }
  return count;
}

long size_kib(const std::filesystem::path& file) {
  std::error_code ec;
  const auto bytes = std::filesystem::file_size(file, ec);
  return ec ? -1 : static_cast<long>(bytes / 1024);
}

Sample sample(pid_t pid, const std::filesystem::path& data_dir, Clock::time_point start) {
  const std::filesystem::path proc = "/proc/" + std::to_string(pid);
  return {std::chrono::duration<double>(Clock::now() - start).count(), memory_of(pid),
          entries_in(proc / "fd"), entries_in(proc / "task"), size_kib(data_dir / "kelmo.db"),
          size_kib(data_dir / "kelmo.db-wal")};
}

// The largest value of `field` among samples within [from, to) seconds, or the smallest.
template <class Field>
long extreme(const std::vector<Sample>& samples, double from, double to, Field field,
             bool largest) {
  long best = largest ? -1 : 1L << 40;
  for (const auto& s : samples) {
    if (s.seconds < from || s.seconds >= to) continue;
    best = largest ? std::max(best, field(s)) : std::min(best, field(s));
  }
  return best;
}

// The rows each table holds at the end: what the database's size is made of.
void print_table_rows(const std::filesystem::path& database) {
  auto conn = kelmo::db::Connection::open(database);
  if (!conn) return;
  std::string line = "soak: rows at the end:";
  for (const char* table : {"pages", "databases", "database_rows", "cached_files", "sync_queue"}) {
    auto rows = conn->query_row(std::string("SELECT count(*) FROM ") + table, {},
                                kelmo::db::first_column<std::int64_t>);
    line += std::string(" ") + table + " " + (rows ? std::to_string(*rows) : "?");
  }
  std::printf("%s\n", line.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: kelmo_soak <program> <seconds>\n");
    return 2;
  }
  const std::string program = argv[1];
  const double seconds = std::strtod(argv[2], nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  const auto start = Clock::now();
  kelmo::testing::HttpServer service([start](const std::string&) { return flapping_reply(start); });
  kelmo::testing::TempDir home;

  // Its log goes by a line at a time, so a 10-minute run keeps only the count that matters.
  std::atomic<std::size_t> locked_lines{0};
  auto env = kelmo::testing::headless_environment(home.path());
  env["VITE_API_URL"] = service.base();
  env["KELMO_TEST_SYNC_INTERVAL_MS"] = "1000";
  kelmo::testing::RunningProgram running(
      {program, "--headless"}, env, true,
      {.line_at_a_time = true, .on_error_line = [&locked_lines](std::string_view line) {
         if (line.find("database is locked") != std::string_view::npos) ++locked_lines;
       }});
  const std::filesystem::path data_dir = home.path() / ".local/share/app.kelmo.desktop";
  Bridge bridge(running);
  std::vector<Sample> samples;
  std::atomic<bool> clients_done{false};

  const auto deadline =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&bridge, i, deadline] { run_client(bridge, i, deadline); });
  }
  std::thread sampler([&] {
    while (!clients_done.load()) {
      samples.push_back(sample(running.pid(), data_dir, start));
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
  });
  for (auto& client : clients) client.join();
  clients_done = true;
  sampler.join();

  const int exit_status = running.finish(std::chrono::seconds(60)).exit_status;
  bridge.finish();
  const Report report = bridge.report();

  // The warm-up is the first fifth of the run (at least 10 s); growth is judged against its end.
  const double warm = std::max(10.0, seconds / 5);
  const double tail_from = seconds - std::min(10.0, seconds / 10);
  auto rss = [](const Sample& s) { return s.memory.rss_kib; };
  auto fds = [](const Sample& s) { return s.fds; };
  auto threads = [](const Sample& s) { return s.threads; };
  const long rss_start = extreme(samples, 0, 2, rss, true);
  const long rss_warm = extreme(samples, warm - 5, warm, rss, true);
  const long rss_end = extreme(samples, tail_from, seconds + 60, rss, true);
  const long fds_warm = extreme(samples, 0, warm, fds, true);
  const long fds_end = extreme(samples, tail_from, seconds + 60, fds, false);
  const long threads_warm = extreme(samples, 0, warm, threads, true);
  const long threads_end = extreme(samples, tail_from, seconds + 60, threads, false);

  std::printf("soak: %.0f s, %d clients, %zu requests, %zu events, service hits %zu\n", seconds,
              kClients, report.requests, report.events, service.targets().size());
  for (const auto& [kind, line] : report.latency_lines)
    std::printf("soak: %s %s\n", kind.c_str(), line.c_str());
  std::printf("soak: RSS start %ld KiB, after warm-up %ld KiB, end %ld KiB\n", rss_start, rss_warm,
              rss_end);
  // The course of memory, one line a minute (and at the end), to tell a leak from caches that
  // fill up as the database grows.
  double next_line = 0;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const Sample& s = samples[i];
    if (s.seconds < next_line && i + 1 != samples.size()) continue;
    next_line = s.seconds + 60;
    std::printf(
        "soak: at %4.0f s RSS %ld KiB (anon %ld, file %ld, shmem %ld), database %ld KiB, "
        "log %ld KiB\n",
        s.seconds, s.memory.rss_kib, s.memory.anon_kib, s.memory.file_kib, s.memory.shmem_kib,
        s.database_kib, s.log_kib);
  }
  print_table_rows(data_dir / "kelmo.db");
  std::printf("soak: open files after warm-up %ld, end %ld; threads after warm-up %ld, end %ld\n",
              fds_warm, fds_end, threads_warm, threads_end);
  for (const auto& [text, count] : report.expected_errors) {
    std::printf("soak: expected error x%zu: %s\n", count, text.c_str());
  }

  std::vector<std::string> faults = report.faults;
  if (exit_status != 0)
    faults.push_back("the program ended with status " + std::to_string(exit_status));
  if (locked_lines > 0) {
    faults.push_back(std::to_string(locked_lines.load()) + " log lines say \"database is locked\"");
  }
  if (rss_end - rss_warm >= 5 * 1024) faults.push_back("RSS grew by 5 MiB or more after warm-up");
  if (fds_end > fds_warm) faults.push_back("open files grew");
  if (threads_end > threads_warm) faults.push_back("threads grew");
  for (const auto& fault : faults) std::printf("soak: FAULT %s\n", fault.c_str());
  std::printf("soak: %s\n", faults.empty() ? "passed" : "failed");
  return faults.empty() ? 0 : 1;
}
