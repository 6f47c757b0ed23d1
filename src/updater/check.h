// The start-up update check: asks the release feed for a newer version and, when there is one,
// downloads it, verifies its signature and installs it, reporting every phase through
// set_update_status. The program never restarts by itself: after "ready" the front end asks the
// process plugin for a restart.
//
// Thread-safety: the check runs once, on a thread of its own; only its download touches the
// progress state.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "shell/app.h"
#include "updater/install.h"
#include "updater/status.h"

namespace kelmo::updater {

inline constexpr std::chrono::milliseconds UPDATE_CHECK_TIMEOUT{15'000};
inline constexpr std::chrono::milliseconds UPDATE_DOWNLOAD_TIMEOUT{600'000};
inline constexpr std::chrono::milliseconds UPDATE_PROGRESS_INTERVAL{150};

// What the check takes besides the configuration; the defaults are the program's. Start-up or a
// test may register one as a managed state.
struct CheckOptions {
  std::chrono::milliseconds check_timeout = UPDATE_CHECK_TIMEOUT;
  std::chrono::milliseconds download_timeout = UPDATE_DOWNLOAD_TIMEOUT;
  // Only test builds set these: certificate authorities to trust in place of the system's, and
  // a public key (Base64 of its file) in place of the configured one.
  std::string ca_file;
  std::string public_key;
  // The folder an update replaces; default: the running program's.
  std::optional<Installation> installation;
};

// The progress of one download: counts the pieces, logs every new 10 % step and answers the
// Downloading status to send, if any: for the first piece, the piece that completes the
// announced total, and otherwise at most one per UPDATE_PROGRESS_INTERVAL.
class DownloadProgress {
 public:
  using Clock = std::chrono::steady_clock;
  explicit DownloadProgress(std::string version) : version_(std::move(version)) {}

  std::optional<UpdateStatus> on_chunk(std::uint64_t length, std::optional<std::uint64_t> total,
                                       Clock::time_point now);

 private:
  std::string version_;
  std::uint64_t downloaded_ = 0;
  std::uint64_t last_logged_step_ = 0;
  std::optional<Clock::time_point> last_sent_;
};

// The check itself; blocks until it has stored UpToDate, Ready or Failed. Reads the feed
// address, the public key and the version from the application's configuration, and the
// KELMO_UPDATE_ENDPOINT override from its environment.
void run_startup_update_check(const shell::AppHandle& app, const CheckOptions& options = {});

// Starts the check without waiting for it. It waits on the network for up to minutes, so it
// runs on a thread of its own rather than holding one of the async runtime's; the options are
// the managed CheckOptions when start-up registered one.
void start_startup_update_check(const shell::AppHandle& app);

// In place of the check, when development builds ask to skip it: logs that and reports
// upToDate at once.
void skip_startup_update_check(const shell::AppHandle& app);

}  // namespace kelmo::updater
