// The start-up update check of the headless program against a release feed on a loopback https
// server, as a user would meet it: the events the front end sees, the log, and the program
// folder before and after.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "support/http_server.h"
#include "support/minisign_signer.h"
#include "support/program.h"
#include "support/tar_gz.h"
#include "support/temp_dir.h"
#include "support/test_certificates.h"

namespace kelmo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::HttpReply;
using testing::HttpServer;
using testing::MinisignSigner;

// The new version's program: it only says that it runs.
constexpr const char* kNewProgram =
    "#!/bin/sh\necho '{\"event\":\"restarted\",\"payload\":\"0.3.0\"}'\n";

bool finished(const std::string& out) {
  for (const char* phase : {R"("phase":"upToDate")", R"("phase":"ready")", R"("phase":"failed")"}) {
    if (out.find(phase) != std::string::npos) return true;
  }
  return false;
}

// A program installed in its own folder (a copy of the built one), and a feed that offers
// version 0.3.0 of it, signed with a throw-away key.
struct Scenario {
  testing::TempDir root;
  fs::path folder = root / "Kelmo";
  fs::path program = folder / "kelmo-desktop";
  MinisignSigner signer;
  std::string archive = testing::tar_gz({
      testing::file("kelmo-desktop", kNewProgram, 0755),
      testing::file("payload.bin", testing::incompressible_bytes(400 * 1024)),
  });
  std::string version = "0.3.0";
  std::string signature = signer.sign_base64(archive);
  // What the server answers, by request target; the default is 404. The feed names the server's
  // port, so the replies are filled in once the server listens, while its threads may read them.
  std::mutex mutex;
  std::map<std::string, HttpReply> replies;
  std::unique_ptr<HttpServer> server;

  std::map<std::string, std::string> env;
  std::vector<nlohmann::ordered_json> statuses;  // the update-status payloads, in order

  void install(const char* built) {
    fs::create_directories(folder);
    fs::copy_file(built, program);
    fs::permissions(program, fs::perms::owner_all);
  }

  std::string feed_url() const { return server->base() + "/desktop/latest.json"; }

  testing::ProgramRun start(const std::string& input_after_the_check = "") {
    const json entry = {{"url", server->base() + "/kelmo-0.3.0.tar.gz"},
                        {"signature", signature},
                        {"size", archive.size()}};
    {
      std::lock_guard lock(mutex);
      replies.try_emplace(
          "/desktop/latest.json",
          testing::http_reply(
              200, json{{"version", version}, {"platforms", {{"linux-x86_64", entry}}}}.dump()));
      replies.try_emplace("/kelmo-0.3.0.tar.gz", testing::http_reply(200, archive));
    }
    auto run_env = testing::headless_environment(root.path());
    run_env["KELMO_SKIP_UPDATE_CHECK"] = testing::kUnset;
    run_env["KELMO_UPDATE_ENDPOINT"] = feed_url();
    run_env["KELMO_TEST_UPDATE_CA"] = testing::test_certificates().authority;
    run_env["KELMO_TEST_UPDATE_PUBKEY"] = signer.public_key_base64();
    for (const auto& [name, value] : env) run_env[name] = value;
    auto run = testing::run_program({program.string(), "--headless"}, input_after_the_check,
                                    run_env, 60, true, finished);
    for (const auto& line : testing::lines_of(run.out)) {
      const auto value = nlohmann::ordered_json::parse(line, nullptr, false);
      if (value.is_object() && value.value("event", "") == "update-status") {
        statuses.push_back(value["payload"]);
      }
    }
    return run;
  }

  Scenario() {
    server = std::make_unique<HttpServer>(
        [this](const std::string& target) {
          std::lock_guard lock(mutex);
          auto it = replies.find(target);
          return it != replies.end() ? it->second : testing::http_reply(404, "");
        },
        testing::test_certificates().server);
  }

  static std::vector<std::string> phases(const std::vector<nlohmann::ordered_json>& statuses) {
    std::vector<std::string> names;
    for (const auto& s : statuses) {
      const auto phase = s["phase"].get<std::string>();
      if (phase != "downloading" || names.back() != "downloading") names.push_back(phase);
    }
    return names;
  }
};

struct Update : ::testing::Test, Scenario {};

TEST_F(Update, ANewerReleaseIsInstalledAndTheRestartRunsIt) {
  install(KELMO_TEST_CA_BINARY);
  auto run = start(R"({"id": 1, "cmd": "plugin:process|restart"})"
                   "\n");
  ASSERT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(phases(statuses), (std::vector<std::string>{"checking", "available", "downloading",
                                                        "installing", "ready"}))
      << run.out;
  ASSERT_FALSE(statuses.empty());
  EXPECT_EQ(statuses.back().dump(), R"({"phase":"ready","version":"0.3.0"})");
  std::vector<nlohmann::ordered_json> downloading;
  for (const auto& s : statuses) {
    if (s["phase"] == "downloading") downloading.push_back(s);
  }
  ASSERT_GE(downloading.size(), 2u);
  EXPECT_EQ(downloading.front()["total"], archive.size());
  EXPECT_LT(downloading.front()["downloaded"], archive.size());
  EXPECT_EQ(downloading.back()["downloaded"], archive.size());

  // The folder now is the archive's, and nothing else is left beside it.
  EXPECT_EQ(testing::read_file(program), kNewProgram);
  EXPECT_EQ(testing::read_file(folder / "payload.bin").size(), 400u * 1024);
  std::vector<std::string> beside;
  for (const auto& entry : fs::directory_iterator(root.path())) {
    beside.push_back(entry.path().filename().string());
  }
  std::sort(beside.begin(), beside.end());
  EXPECT_EQ(beside, (std::vector<std::string>{".local", "Kelmo"}));
  for (const char* record :
       {"[kelmo_desktop_lib::updater][INFO] updater: 0.2.60 -> 0.3.0 available, downloading",
        "[kelmo_desktop_lib::updater][DEBUG] updater: downloaded 100%",
        "[kelmo_desktop_lib::updater][INFO] updater: 0.3.0 installed, waiting for the frontend to "
        "relaunch"}) {
    EXPECT_NE(run.err.find(record), std::string::npos) << record << "\n" << run.err;
  }
  // The front end's restart runs the new version from the same place.
  EXPECT_NE(run.out.find(R"({"event":"restarted","payload":"0.3.0"})"), std::string::npos)
      << run.out;
}

TEST_F(Update, OutcomesWithoutAnInstall) {
  struct Case {
    const char* what;
    std::function<void(Scenario&)> arrange;
    std::vector<std::string> phases;
    std::string last;  // the start of the final status's JSON text
    std::string record;
  };
  const std::vector<Case> cases = {
      {"up to date",
       [](Scenario& t) { t.version = "0.2.60"; },
       {"checking", "upToDate"},
       R"({"phase":"upToDate"})",
       "updater: already up to date"},
      {"archive tampered with on the way",
       [](Scenario& t) {
         std::string changed = t.archive;
         changed[changed.size() / 2] ^= 1;
         t.replies["/kelmo-0.3.0.tar.gz"] = testing::http_reply(200, changed);
       },
       {"checking", "available", "downloading", "installing", "failed"},
       R"({"phase":"failed","stage":"download","message":"the update's signature does not match its archive"})",
       "updater: download or install failed: the update's signature does not match"},
      {"signed with a key other than the configured one",
       [](Scenario& t) { t.env["KELMO_TEST_UPDATE_PUBKEY"] = testing::kUnset; },
       {"checking", "available", "downloading", "installing", "failed"},
       R"({"phase":"failed","stage":"download","message":"the update is signed with key )",
       ", not with the configured key 1A10BF834372F5C9"},
      {"feed over plain http",
       [](Scenario& t) {
         t.env["KELMO_UPDATE_ENDPOINT"] =
             "http://127.0.0.1:" + std::to_string(t.server->port()) + "/desktop/latest.json";
       },
       {"checking", "failed"},
       R"({"phase":"failed","stage":"check","message":"refusing the insecure update endpoint http://127.0.0.1:)",
       "[INFO] updater: endpoint overridden to http://127.0.0.1:"},
      {"feed server error",
       [](Scenario& t) { t.replies["/desktop/latest.json"] = testing::http_reply(500, ""); },
       {"checking", "failed"},
       R"({"phase":"failed","stage":"check","message":"https://127.0.0.1:)",
       "answered 500 Internal Server Error"},
  };
  for (const auto& c : cases) {
    Scenario t;
    t.install(KELMO_TEST_CA_BINARY);
    c.arrange(t);
    auto run = t.start();
    ASSERT_EQ(run.exit_status, 0) << c.what << "\n" << run.err;
    EXPECT_EQ(phases(t.statuses), c.phases) << c.what << "\n" << run.out;
    ASSERT_FALSE(t.statuses.empty()) << c.what;
    EXPECT_TRUE(t.statuses.back().dump().starts_with(c.last))
        << c.what << ": " << t.statuses.back().dump();
    EXPECT_NE(run.err.find(c.record), std::string::npos) << c.what << "\n" << run.err;
    EXPECT_TRUE(testing::read_file(t.program) == testing::read_file(KELMO_TEST_CA_BINARY))
        << c.what << ": the installed program is unchanged";
  }
}

TEST_F(Update, TheReleaseBuildTrustsNoTestAuthority) {
  // The same run as a successful update, by the release build: it does not read the test
  // variables, so the loopback certificate fails the check and nothing is downloaded.
  install(KELMO_BINARY);
  auto run = start();
  ASSERT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(phases(statuses), (std::vector<std::string>{"checking", "failed"})) << run.out;
  ASSERT_FALSE(statuses.empty());
  EXPECT_EQ(statuses.back()["stage"], "check");
  EXPECT_TRUE(statuses.back()["message"].get<std::string>().starts_with("SSL certificate problem"))
      << statuses.back();
  EXPECT_EQ(server->targets(), std::vector<std::string>{}) << "no request got past TLS";
}

}  // namespace
}  // namespace kelmo
