/*
 * Runs the whole start-up update check against a loopback https server and compares the status
 * events, the log records and the installation folder left behind. A Scenario holds everything one
 * run needs: a test changes its fields first, then run() fills in the replies not yet set, builds
 * an application from the fields, performs the check and returns the event payloads. The last test
 * needs no server and feeds DownloadProgress pieces with made-up times.
 */
#include "updater/check.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <mutex>

#include "support/fake_backend.h"
#include "support/http_server.h"
#include "support/log_capture.h"
#include "support/minisign_signer.h"
#include "support/program.h"
#include "support/tar_gz.h"
#include "support/temp_dir.h"
#include "support/test_app.h"
#include "support/test_certificates.h"

namespace kelmo::updater {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::HttpReply;
using testing::HttpServer;
using testing::MinisignSigner;

constexpr const char* kTarget = "kelmo_desktop_lib::updater";

// An installed program, a release feed on a loopback https server that offers version 0.3.0 of
// it, and an application configured with the feed and the signing key.
struct Scenario {
  // Members are initialised in the order they stand here, and several use earlier ones: the
  // signature needs signer and archive, the endpoints need the running server, the public key
  // needs signer. The mutex and the replies stand before the server so that they also outlive it,
  // because its handler uses both.
  MinisignSigner signer;
  testing::TempDir parent;
  Installation installation{parent / "Kelmo", "kelmo-desktop"};
  // The random-like payload keeps the packed archive near 300 KiB, so it arrives in several pieces
  // and the progress reports can be observed.
  std::string archive = testing::tar_gz({
      testing::file("kelmo-desktop", "new program", 0755),
      testing::file("payload.bin", testing::incompressible_bytes(300 * 1024)),
  });
  std::string feed_version = "0.3.0";
  // Made once, over the archive as it is at construction. A test that replaces the archive has to
  // sign again, or the check stops at the signature.
  std::string signature = signer.sign_base64(archive);

  std::mutex mutex;
  std::map<std::string, HttpReply> replies;  // by request target; the default is 404
  // The handler copies the reply out while it holds the lock, so a later change to the map can't
  // touch an answer being sent.
  HttpServer server{[this](const std::string& target) {
                      std::lock_guard lock(mutex);
                      auto it = replies.find(target);
                      return it != replies.end() ? it->second : testing::http_reply(404, "");
                    },
                    testing::test_certificates().server};

  std::map<std::string, std::string> env;
  std::vector<std::string> endpoints{server.base() + "/desktop/latest.json"};
  std::string public_key = signer.public_key_base64();
  CheckOptions options;
  testing::LogCapture logs;
  std::string last_status_text;  // the stored status after run(), as the front end reads it

  Scenario() {
    fs::create_directory(installation.folder);
    std::ofstream(installation.folder / "kelmo-desktop") << "old program";
    // The server's certificate comes from a test authority, so without this file the connection is
    // refused, as one of the failure cases shows.
    options.ca_file = testing::test_certificates().authority;
    options.installation = installation;
    options.check_timeout = 10s;
    options.download_timeout = 10s;
  }

  // Built from the fields at the time of the call, so version, signature and size follow what a
  // test has changed. The size is that of the archive field, even when a test makes the server
  // send other bytes.
  std::string feed() const {
    json entry = {{"url", server.base() + "/kelmo-0.3.0.tar.gz"},
                  {"signature", signature},
                  {"size", archive.size()}};
    return json{{"version", feed_version}, {"platforms", {{"linux-x86_64", entry}}}}.dump();
  }

  // Runs the check to its end; answers the update-status payloads in order.
  std::vector<json> run() {
    {
      // The lock ends with this block because the handler takes the same mutex. Held during the
      // check, it would keep the server from answering.
      std::lock_guard lock(mutex);
      // Keeps a reply the test has put in already, which is how the cases make the server fail. It
      // also keeps the replies of an earlier run on the same Scenario.
      replies.try_emplace("/desktop/latest.json", testing::http_reply(200, feed()));
      replies.try_emplace("/kelmo-0.3.0.tar.gz", testing::http_reply(200, archive));
    }
    shell::AppContext context;
    context.config.identifier = "app.kelmo.desktop";
    context.config.updater.endpoints = endpoints;
    context.config.updater.pubkey = public_key;
    // The running version that the feed's version is compared with. Tests that want no update
    // offer this one or an older one.
    context.package.version = *shell::SemVer::parse("0.2.60");
    shell::Builder builder;
    builder.backend(std::make_unique<testing::FakeBackend>());
    // The lambda owns a copy of the variables as they are now. A variable set to an empty string
    // is returned as a value, while one that is absent gives nullopt; the override test relies on
    // this difference.
    builder.path_environment(
        shell::PathEnvironment{[env = env](const char* name) -> std::optional<std::string> {
                                 auto it = env.find(name);
                                 if (it == env.end()) return std::nullopt;
                                 return it->second;
                               },
                               []() -> std::optional<std::string> { return std::nullopt; }});
    auto app = builder.build(std::move(context));
    EXPECT_TRUE(app);
    // The state has to be managed before the check runs, since the last status is read back from
    // it below.
    app->manage<UpdateState>(std::make_shared<UpdateState>());
    // Attached before the check starts, or the first event, checking, would be missed.
    testing::EventRecorder events(*app, {"update-status"});
    run_startup_update_check(*app, options);
    std::vector<json> payloads;
    for (const auto& event : events.events()) {
      // A recorded event is its name, a space and the JSON payload, so the name and the space are
      // cut off before parsing.
      payloads.push_back(json::parse(event.substr(std::string("update-status ").size())));
    }
    // The state holds the last status the front end was told.
    EXPECT_FALSE(payloads.empty());
    // The status is turned into text while the lock is held, so no reference to it leaves the
    // lock.
    last_status_text = app->try_state<UpdateState>()->status.with_lock(
        [](const UpdateStatus& s) { return s.to_json().dump(); });
    const json stored = json::parse(last_status_text);
    // The expectation above doesn't end the function, and back() on an empty vector is undefined.
    if (!payloads.empty()) {
      EXPECT_EQ(stored, payloads.back());
    }
    return payloads;
  }

  // Joins neighbouring downloading payloads into one, because their number depends on how the
  // bytes arrive. The phases checking, available, downloading, downloading, installing become four
  // names; a repeat of another phase would stay visible.
  static std::vector<std::string> phases(const std::vector<json>& payloads) {
    std::vector<std::string> names;
    for (const auto& p : payloads) {
      const auto phase = p["phase"].get<std::string>();
      if (phase != "downloading" || names.empty() || names.back() != "downloading") {
        names.push_back(phase);
      }
    }
    return names;
  }

  std::string installed_program() const {
    return testing::read_file(installation.folder / "kelmo-desktop");
  }
};

// Each TEST_F gets a Scenario of its own, whose fields the test can use as if they were local.
struct UpdateCheck : ::testing::Test, Scenario {};

TEST_F(UpdateCheck, NothingNewerMeansUpToDateWithoutADownload) {
  for (const std::string version : {"0.2.60", "0.2.59", "0.1.0"}) {
    feed_version = version;
    // Without this the second round would still get the feed of the first, since run() doesn't
    // replace a reply that is there.
    replies.clear();
    const auto payloads = run();
    EXPECT_EQ(phases(payloads), (std::vector<std::string>{"checking", "upToDate"})) << version;
    EXPECT_EQ(installed_program(), "old program");
  }
  // The server's list covers all three rounds, so one request for the archive in any of them would
  // show.
  for (const auto& target : server.targets()) EXPECT_EQ(target, "/desktop/latest.json");
  EXPECT_EQ(logs.messages(kTarget, "INFO"),
            std::vector<std::string>(3, "updater: already up to date"));
}

TEST_F(UpdateCheck, ANewerReleaseIsDownloadedVerifiedAndSwappedIn) {
  const auto payloads = run();
  EXPECT_EQ(phases(payloads), (std::vector<std::string>{"checking", "available", "downloading",
                                                        "installing", "ready"}));
  EXPECT_EQ(payloads[1], json::parse(R"({"phase":"available","version":"0.3.0"})"));
  EXPECT_EQ(payloads.back(), json::parse(R"({"phase":"ready","version":"0.3.0"})"));

  // The first piece is reported as it comes, the completing one too, and the count only grows.
  std::vector<json> downloading;
  for (const auto& p : payloads) {
    if (p["phase"] == "downloading") downloading.push_back(p);
  }
  ASSERT_GE(downloading.size(), 2u);
  // A first report below the full size and a last one equal to it show that progress is told
  // during the download and not just at its end.
  EXPECT_LT(downloading.front()["downloaded"].get<std::uint64_t>(), archive.size());
  EXPECT_EQ(downloading.back()["downloaded"].get<std::uint64_t>(), archive.size());
  for (std::size_t i = 0; i < downloading.size(); ++i) {
    EXPECT_EQ(downloading[i]["version"], "0.3.0");
    EXPECT_EQ(downloading[i]["total"].get<std::uint64_t>(), archive.size());
    if (i > 0) {
      EXPECT_GT(downloading[i]["downloaded"], downloading[i - 1]["downloaded"]);
    }
  }

  EXPECT_EQ(installed_program(), "new program");
  // The parent folder must hold one entry, the installation itself.
  EXPECT_EQ(std::distance(fs::directory_iterator(parent.path()), fs::directory_iterator()), 1)
      << "the work folder and the old installation are gone";
  EXPECT_EQ(
      logs.messages(kTarget, "INFO"),
      (std::vector<std::string>{"updater: 0.2.60 -> 0.3.0 available, downloading",
                                "updater: 0.3.0 installed, waiting for the frontend to relaunch"}));
  // Expects every step of ten percent once. That holds as long as no single piece crosses two
  // steps, which here are about 30 KiB apart, because a piece that does logs only the higher one.
  std::vector<std::string> percents;
  for (int step = 1; step <= 10; ++step) {
    percents.push_back("updater: downloaded " + std::to_string(step * 10) + "%");
  }
  EXPECT_EQ(logs.messages(kTarget, "DEBUG"), percents);
}

// The stage is not the last phase reached: a bad signature or a bad path in the archive is found
// after installing was sent, yet its stage is download. Refusals that come before the first piece,
// such as a server error, show no downloading phase at all.
TEST_F(UpdateCheck, EveryFailureEndsFailedWithItsStageAndLeavesTheInstallation) {
  struct Case {
    const char* what;
    std::function<void(Scenario&)> arrange;
    std::vector<std::string> phases;
    std::string stage;
    // Just the start is compared, because the rest can hold things that change from run to run,
    // such as the server's port or a key's id.
    std::string message_start;
  };
  const std::vector<std::string> before_download = {"checking", "failed"};
  const std::vector<std::string> in_download = {"checking", "available", "downloading", "failed"};
  const std::vector<std::string> at_install = {"checking", "available", "downloading", "installing",
                                               "failed"};
  const std::vector<Case> cases = {
      {"tampered archive", [](Scenario& t) { t.signature = t.signer.sign_base64(t.archive + "x"); },
       at_install, "download", "the update's signature does not match its archive"},
      {"signed with another key",
       [](Scenario& t) { t.signature = MinisignSigner().sign_base64(t.archive); }, at_install,
       "download", "the update is signed with key "},
      {"archive that leaves its folder",
       [](Scenario& t) {
         t.archive = testing::tar_gz(
             {testing::file("kelmo-desktop", "x", 0755), testing::file("../outside", "x")});
         // Signed again with the right key, so that the signature passes and the path with the two
         // dots is what ends the update.
         t.signature = t.signer.sign_base64(t.archive);
       },
       {"checking", "available", "downloading", "installing", "failed"},
       "download",
       "the update archive holds a path with \"..\": ../outside"},
      {"archive server error",
       [](Scenario& t) { t.replies["/kelmo-0.3.0.tar.gz"] = testing::http_reply(500, "down"); },
       {"checking", "available", "failed"},
       "download",
       "https://127.0.0.1:"},
      {"archive longer than the release says",
       [](Scenario& t) {
         // The feed still gives the size of the archive field, so the server announces 4 bytes
         // more than the release. The expected message takes its number from the fixture's archive
         // while the run uses the one in t, so both archives must come out equally long.
         t.replies["/kelmo-0.3.0.tar.gz"] = testing::http_reply(200, t.archive + "more");
       },
       {"checking", "available", "failed"},
       "download",
       "the server announces " + std::to_string(archive.size() + 4) + " bytes"},
      {"feed server error",
       [](Scenario& t) { t.replies["/desktop/latest.json"] = testing::http_reply(500, ""); },
       before_download, "check", "https://127.0.0.1:"},
      {"feed that is not a release document",
       [](Scenario& t) { t.replies["/desktop/latest.json"] = testing::http_reply(200, "<html>"); },
       before_download, "check", "invalid release document: not a JSON object"},
      {"certificate of an unknown authority", [](Scenario& t) { t.options.ca_file.clear(); },
       before_download, "check", "SSL certificate problem"},
      {"configured feed over http",
       [](Scenario& t) { t.endpoints = {"http://127.0.0.1:9/desktop/latest.json"}; },
       before_download, "check",
       "refusing the insecure update endpoint http://127.0.0.1:9/desktop/latest.json: only https "
       "is allowed"},
      {"no configured feed", [](Scenario& t) { t.endpoints.clear(); }, before_download, "check",
       "no update endpoint is configured"},
      {"configured key unreadable", [](Scenario& t) { t.public_key = "?"; }, before_download,
       "check", "invalid update public key: not Base64"},
  };
  for (const auto& c : cases) {
    // A fresh Scenario for each case keeps replies, logs and folders apart. The change must come
    // before run(), which reads the fields.
    Scenario t;
    c.arrange(t);
    const auto payloads = t.run();
    EXPECT_EQ(phases(payloads), c.phases) << c.what;
    const json& last = payloads.back();
    EXPECT_EQ(last["stage"], c.stage) << c.what;
    const auto message = last["message"].get<std::string>();
    EXPECT_TRUE(message.starts_with(c.message_start)) << c.what << ": " << message;
    EXPECT_EQ(t.installed_program(), "old program") << c.what;
    EXPECT_EQ(std::distance(fs::directory_iterator(t.parent.path()), fs::directory_iterator()), 1)
        << c.what << ": no work folder is left behind";
    // The log names the stage in its own words and then repeats the message of the status. Exactly
    // one warning is expected for each failure.
    const std::string record =
        c.stage == "check" ? "updater: check failed: " : "updater: download or install failed: ";
    EXPECT_EQ(t.logs.messages(kTarget, "WARN"), std::vector<std::string>{record + message})
        << c.what;
  }
}

TEST(UpdateCheckOverride, TheEnvironmentCanReplaceTheFeedAddressButNotWithPlainHttp) {
  struct Case {
    std::string value;  // "{feed}" stands for the feed's own address
    std::vector<std::string> infos;
    std::string last_start;  // the final status's JSON text begins so
  };
  const std::vector<Case> cases = {
      {"{feed}",
       {"updater: endpoint overridden to {feed}", "updater: already up to date"},
       R"({"phase":"upToDate"})"},
      {"", {}, R"({"phase":"failed","stage":"check","message":"invalid KELMO_UPDATE_ENDPOINT: )"},
      {"not a url",
       {},
       R"({"phase":"failed","stage":"check","message":"invalid KELMO_UPDATE_ENDPOINT: )"},
      {"HTTP://127.0.0.1:9",
       {"updater: endpoint overridden to http://127.0.0.1:9/"},
       R"({"phase":"failed","stage":"check","message":"refusing the insecure update endpoint http://127.0.0.1:9/: only https is allowed"})"},
  };
  // The server's address is known only once it runs, so the cases hold a mark of 6 characters that
  // is replaced here. A text without the mark comes back unchanged.
  const auto with_feed = [](std::string text, const std::string& feed) {
    if (auto at = text.find("{feed}"); at != std::string::npos) text.replace(at, 6, feed);
    return text;
  };
  for (const auto& c : cases) {
    Scenario t;
    const std::string feed = t.server.base() + "/desktop/latest.json";
    t.feed_version = "0.2.60";
    // Nothing useful answers at this address, so reaching upToDate shows that the override was
    // asked instead.
    t.endpoints = {"https://127.0.0.1:9/never-asked.json"};
    t.env["KELMO_UPDATE_ENDPOINT"] = with_feed(c.value, feed);
    const auto payloads = t.run();
    ASSERT_FALSE(payloads.empty());
    EXPECT_EQ(payloads.front(), json::parse(R"({"phase":"checking"})"));
    std::vector<std::string> infos;
    for (const auto& info : c.infos) infos.push_back(with_feed(info, feed));
    EXPECT_EQ(t.logs.messages(kTarget, "INFO"), infos) << c.value;
    // Compares the JSON as text, which also fixes the order of its keys: phase, stage, message.
    // The parsed payloads can't show this, because nlohmann::json sorts keys.
    EXPECT_TRUE(t.last_status_text.starts_with(c.last_start))
        << c.value << ": " << t.last_status_text;
  }
}

TEST(DownloadProgressPace, FirstPieceCompletingPieceAndOnePer150Milliseconds) {
  using Clock = DownloadProgress::Clock;
  // The times are handed to on_chunk as offsets from this point, so the test controls the pace
  // exactly and never waits.
  const Clock::time_point start{};
  struct Piece {
    std::uint64_t length;
    std::optional<std::uint64_t> total;
    std::chrono::milliseconds at;
    std::optional<std::uint64_t> sent;  // the downloaded count of the status sent, if one is
  };
  struct Case {
    const char* what;
    std::vector<Piece> pieces;
    // A record is written when the count reaches a new step of ten percent. With a total of 100, a
    // piece of 35 logs 30%, the next 64 bring the count to 99 and log only 90%, and the last 1
    // logs 100%.
    std::vector<std::string> debug;
  };
  std::vector<Piece> hundreds;
  // All ten pieces fall within 10 milliseconds, so only the first and the completing one send a
  // status, while each of them still logs its step.
  for (int i = 1; i <= 10; ++i) {
    hundreds.push_back({100, 1000, std::chrono::milliseconds(i),
                        i == 1 || i == 10 ? std::optional<std::uint64_t>(i * 100) : std::nullopt});
  }
  std::vector<std::string> tens;
  for (int step = 1; step <= 10; ++step)
    tens.push_back(fmt::format("updater: downloaded {}%", step * 10));
  // The 150 milliseconds count from the last status sent, not from the start: in the third case
  // the completing piece is sent at 10 ms, the piece at 20 ms is held back and the one at 160 ms
  // goes out with 200. Bytes held back aren't lost, since each status carries the whole count.
  // With a total of 0 a status is sent but no percentage can be formed.
  const std::vector<Case> cases = {
      {"1000 bytes in pieces of 100 within milliseconds", hundreds, tens},
      {"no announced length: nothing forced at the end, no percents",
       {{100, std::nullopt, 0ms, 100},
        {100, std::nullopt, 100ms, std::nullopt},
        {100, std::nullopt, 150ms, 300},
        {100, std::nullopt, 200ms, std::nullopt}},
       {}},
      {"more than announced: only the pace decides past the total",
       {{60, 100, 0ms, 60},
        {40, 100, 10ms, 100},
        {50, 100, 20ms, std::nullopt},
        {50, 100, 160ms, 200}},
       {"updater: downloaded 60%", "updater: downloaded 100%", "updater: downloaded 150%",
        "updater: downloaded 200%"}},
      {"a piece across several steps logs the highest once",
       {{35, 100, 0ms, 35}, {64, 100, 1ms, std::nullopt}, {1, 100, 2ms, 100}},
       {"updater: downloaded 30%", "updater: downloaded 90%", "updater: downloaded 100%"}},
      {"an announced length of 0 logs nothing", {{0, 0, 0ms, 0}}, {}},
  };
  for (const auto& c : cases) {
    testing::LogCapture logs;
    // It carries the count, the last step logged and the time of the last status, so each case
    // starts with a new one.
    DownloadProgress progress("0.3.0");
    for (const auto& piece : c.pieces) {
      auto status = progress.on_chunk(piece.length, piece.total, start + piece.at);
      // Stops at the first mismatch, because the line below reads piece.sent, which must hold a
      // value whenever a status came.
      ASSERT_EQ(status.has_value(), piece.sent.has_value()) << c.what << " at " << piece.at.count();
      if (status) {
        EXPECT_EQ(status->to_json().dump(),
                  UpdateStatus::downloading("0.3.0", *piece.sent, piece.total).to_json().dump())
            << c.what;
      }
    }
    EXPECT_EQ(logs.messages(kTarget, "DEBUG"), c.debug) << c.what;
  }
}

}  // namespace
}  // namespace kelmo::updater
