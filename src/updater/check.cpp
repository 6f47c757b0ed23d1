/*
 * Looks for a newer release at startup and, when there is one, downloads, verifies and installs it
 * on a detached thread. Settings gather in an UpdaterBuilder, and build_updater turns them into an
 * Updater only if every address and the key pass. check then asks the feeds, and
 * download_and_install does the rest in a fixed order: fetch, verify the signature, install. Each
 * stage publishes an UpdateStatus; errors up to the feed's answer are reported as Check failures,
 * later ones as Download failures.
 */
#include "updater/check.h"

#include <system_error>
#include <thread>
#include <vector>

#include "log/log.h"
#include "support/http_client.h"
#include "support/utf8.h"
#include "updater/download.h"
#include "updater/feed.h"
#include "updater/signature.h"

namespace kelmo::updater {

namespace {

constexpr std::string_view kLogTarget = "kelmo_desktop_lib::updater";

// What the check is built from: the configured feed addresses and key, the running version and
// the request settings; the environment may replace the addresses.
struct UpdaterBuilder {
  std::vector<std::string> endpoints;
  std::string public_key;
  std::string current_version;
  RequestOptions request;
};

// Made only by build_updater, so code holding one may rely on a non-empty list of https addresses
// and a parsed key.
struct Updater {
  std::vector<std::string> endpoints;
  PublicKey key;
  std::string current_version;
  RequestOptions request;
};

// A feed answered over plain http could be altered on the way: only https addresses are used.
Status require_https(const std::string& url) {
  // The comparison is exact, so a scheme written in capitals is refused as well.
  if (!url.starts_with("https://")) {
    return fail("refusing the insecure update endpoint {}: only https is allowed", url);
  }
  return {};
}

Result<Updater> build_updater(UpdaterBuilder builder) {
  if (builder.endpoints.empty()) return fail("no update endpoint is configured");
  // A single insecure address fails the whole build, before any request is sent, even if the
  // others are https.
  for (const auto& endpoint : builder.endpoints) {
    if (auto secure = require_https(endpoint); !secure) return std::unexpected(secure.error());
  }
  auto key = parse_public_key(builder.public_key);
  if (!key) return std::unexpected(key.error());
  return Updater{std::move(builder.endpoints), *key, std::move(builder.current_version),
                 std::move(builder.request)};
}

// The release of the first address that answers; the last failure when none does.
Result<std::optional<Release>> check(const Updater& updater) {
  Error last{"no update endpoint is configured"};
  for (const auto& endpoint : updater.endpoints) {
    auto document = fetch_release_document(endpoint, updater.request);
    if (!document) {
      last = document.error();
      continue;
    }
    // The first document fetched settles the matter: later addresses are not asked, whether it
    // offers an update, offers none or cannot be used. They serve only when a fetch fails.
    return find_update(*document, updater.current_version, platform_key());
  }
  return std::unexpected(last);
}

Status download_and_install(const shell::AppHandle& app, const Updater& updater,
                            const Release& release, const CheckOptions& options) {
  // The installation and work folder come before the download, so a problem with either costs no
  // transfer. The explicit Result gives both branches of the conditional one type.
  auto installation =
      options.installation ? Result<Installation>(*options.installation) : running_installation();
  if (!installation) return std::unexpected(installation.error());
  auto work = UpdateWorkFolder::create(*installation);
  if (!work) return std::unexpected(work.error());

  // The copy keeps the CA file of the feed request but replaces its timeout, as an archive takes
  // longer than a feed document.
  RequestOptions request = updater.request;
  request.timeout = options.download_timeout;
  DownloadProgress progress(release.version);
  // Called for each chunk; on_chunk decides which of them become a status, so the webviews are not
  // flooded.
  auto downloaded = download_archive(release.url, work->archive(), release.size, request,
                                     [&](std::uint64_t length, std::optional<std::uint64_t> total) {
                                       auto status = progress.on_chunk(
                                           length, total, DownloadProgress::Clock::now());
                                       if (status) set_update_status(app, *status);
                                     });
  if (!downloaded) return downloaded;

  // The body is complete. Nothing of it is extracted before its signature is checked.
  set_update_status(app, UpdateStatus::installing(release.version));
  auto signature = parse_signature(release.signature);
  if (!signature) return std::unexpected(signature.error());
  // The check reads the archive at the same path that install_update is given, and a mismatch
  // returns before anything is installed.
  if (auto verified = verify_file(updater.key, *signature, work->archive()); !verified) {
    return verified;
  }
  return install_update(work->archive(), *work, *installation);
}

void check_failed(const shell::AppHandle& app, const std::string& message) {
  LOG_WARN("updater: check failed: {}", message);
  set_update_status(app, UpdateStatus::failed(UpdateStage::Check, message));
}

}  // namespace

std::optional<UpdateStatus> DownloadProgress::on_chunk(std::uint64_t length,
                                                       std::optional<std::uint64_t> total,
                                                       Clock::time_point now) {
  // length is the size of this chunk, not a running total; the sum is kept here. Each download
  // therefore needs its own DownloadProgress.
  downloaded_ += length;
  if (total && *total > 0) {
    // Integer division gives tenths: 500 of 2000 bytes is step 2, logged as 20%. A chunk that
    // crosses several tenths logs one line, and a total of 0 is skipped to avoid dividing by it.
    const std::uint64_t step = downloaded_ * 10 / *total;
    if (step > last_logged_step_) {
      last_logged_step_ = step;
      LOG_DEBUG("updater: downloaded {}%", step * 10);
    }
  }
  const bool first = !last_sent_;
  const bool due = last_sent_ && now - *last_sent_ >= UPDATE_PROGRESS_INTERVAL;
  // The chunk that reaches the total is sent even inside the interval, so the display can end at
  // the full size. Without a known total there is no such chunk, and the last bytes may go
  // unreported.
  const bool complete = total && downloaded_ == *total;
  if (!first && !due && !complete) return std::nullopt;
  // Moves only when a status is sent, so the interval runs from the last one sent, not from the
  // last chunk.
  last_sent_ = now;
  return UpdateStatus::downloading(version_, downloaded_, total);
}

void run_startup_update_check(const shell::AppHandle& app, const CheckOptions& options) {
  set_update_status(app, UpdateStatus::checking());

  const auto& config = app.context().config.updater;
  // A key in the options replaces the configured one; an empty one leaves the configuration in
  // force.
  UpdaterBuilder builder{config.endpoints,
                         options.public_key.empty() ? config.pubkey : options.public_key,
                         app.context().package.version.to_string(),
                         RequestOptions{options.check_timeout, options.ca_file}};

  const auto& env = app.paths().environment();
  // The override replaces the whole configured list with one address, and a bad value ends the
  // check instead of falling back to that list. The key stays the same, so archives from the
  // override must carry a valid signature too.
  if (auto override_text = env.getenv ? env.getenv("KELMO_UPDATE_ENDPOINT") : std::nullopt) {
    auto url = http::parse_absolute_url(utf8_lossy(*override_text));
    if (!url)
      return check_failed(app, fmt::format("invalid KELMO_UPDATE_ENDPOINT: {}", url.error()));
    LOG_INFO("updater: endpoint overridden to {}", *url);
    if (auto secure = require_https(*url); !secure)
      return check_failed(app, secure.error().message);
    builder.endpoints = {*url};
  }

  auto updater = build_updater(std::move(builder));
  if (!updater) return check_failed(app, updater.error().message);
  auto release = check(*updater);
  if (!release) return check_failed(app, release.error().message);
  // Two levels are told apart here: a failed Result was handled above, while an empty optional
  // means the feed was read and holds nothing to install.
  if (!*release) {
    LOG_INFO("updater: already up to date");
    set_update_status(app, UpdateStatus::up_to_date());
    return;
  }

  // Refers into release, which must stay alive and unchanged until the end of the function.
  const Release& update = **release;
  LOG_INFO("updater: {} -> {} available, downloading", updater->current_version, update.version);
  set_update_status(app, UpdateStatus::available(update.version));
  // Signature and installation errors arrive here too and are shown under the Download stage.
  if (auto installed = download_and_install(app, *updater, update, options); !installed) {
    LOG_WARN("updater: download or install failed: {}", installed.error());
    set_update_status(app, UpdateStatus::failed(UpdateStage::Download, installed.error().message));
    return;
  }
  LOG_INFO("updater: {} installed, waiting for the frontend to relaunch", update.version);
  set_update_status(app, UpdateStatus::ready(update.version));
}

void start_startup_update_check(const shell::AppHandle& app) {
  CheckOptions options;
  if (auto managed = app.try_state<CheckOptions>()) options = *managed;
  try {
    // The thread is detached and may outlast this call, so it takes copies of app and options;
    // references would dangle. If no thread can be started, the constructor throws, and that is
    // reported as a failed check.
    std::thread([app, options] { run_startup_update_check(app, options); }).detach();
  } catch (const std::system_error& e) {
    check_failed(app, fmt::format("failed to spawn thread: {}", e.what()));
  }
}

void skip_startup_update_check(const shell::AppHandle& app) {
  LOG_INFO("updater: startup check skipped (dev build or KELMO_SKIP_UPDATE_CHECK)");
  // Publishes a final state although no feed was asked, so the status does not stay waiting for a
  // check that will not run.
  set_update_status(app, UpdateStatus::up_to_date());
}

}  // namespace kelmo::updater
