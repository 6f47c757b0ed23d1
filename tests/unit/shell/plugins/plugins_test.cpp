/*
 * Runs the opener, updater, dialog, process, event, path and app commands through a whole app,
 * from the permission check to the answer the page gets. The fixture puts a fake backend and a
 * fake launcher under the real plugins, so no window opens and no program starts. Both fakes
 * record what reached them. The tests therefore compare two things: the answer of a call, and the
 * record, which shows that a refused call had no effect.
 */
#include "shell/plugins/plugins.h"

#include <gtest/gtest.h>

#include <fstream>

#include "app/context.h"
#include "support/calls.h"
#include "support/fake_backend.h"
#include "support/temp_dir.h"

namespace kelmo::shell {

// Found by argument-dependent lookup, so they stand outside the unnamed namespace.
[[maybe_unused]] static bool operator==(const Answer& a, const Answer& b) {
  // Lets `EXPECT_EQ` compare whole answers: an error and a success with the same value differ.
  return a.ok == b.ok && a.value == b.value;
}
// The test library calls this by name to show an answer when a comparison fails.
[[maybe_unused]] static void PrintTo(const Answer& a, std::ostream* os) {
  *os << (a.ok ? "ok " : "err ") << a.value.dump();
}

namespace {

using nlohmann::json;
using testing::call_command;
using testing::CallFrom;

using testing::FakeBackend;

// The app is built anew for each test. The two lists of command lines are shared pointers because
// the launcher's functions, handed on to the plugin, hold them too.
struct Plugins : ::testing::Test {
  std::shared_ptr<const FakeBackend::Record> backend;
  std::shared_ptr<std::vector<std::vector<std::string>>> started =
      std::make_shared<std::vector<std::vector<std::string>>>();
  std::shared_ptr<std::vector<std::vector<std::string>>> ran =
      std::make_shared<std::vector<std::vector<std::string>>>();
  // Read at the time of the call, not when the app is built, so a test can change it between two
  // calls.
  int run_status = 0;
  AppHandle app;

  AppHandle build(bool windows) {
    plugins::Launcher launcher;
    // Stands for starting a program without waiting for it: the command line is noted and success
    // is answered.
    launcher.start = [started = started](const std::vector<std::string>& argv) -> Status {
      started->push_back(argv);
      return {};
    };
    // Stands for running a program to its end, with `run_status` as its exit status. It captures
    // the fixture, so the app must not run a program after the test is over.
    launcher.run = [ran = ran, this](const std::vector<std::string>& argv) -> Result<int> {
      ran->push_back(argv);
      return run_status;
    };
    auto fake = std::make_unique<FakeBackend>(FakeBackend::Options{.windows = windows});
    // The record must be taken before the backend is moved into the builder; it is shared, so it
    // can still be read afterwards.
    backend = fake->record();
    Builder builder;
    builder.backend(std::move(fake))
        .plugin(plugins::opener_plugin(launcher))
        .plugin(plugins::updater_plugin())
        .plugin(plugins::dialog_plugin())
        .plugin(plugins::process_plugin());
    // The context is the program's own, so the calls meet its real permissions, name and version.
    auto built = builder.build(kelmo::build_context());
    EXPECT_TRUE(built) << built.error().message;
    return *built;
  }
  void SetUp() override { app = build(true); }

  Answer call(const std::string& name, json args = json::object()) {
    return call_command(app, name, std::move(args));
  }
};

Answer ok(ojson value) { return Answer{true, std::move(value)}; }
// An error's value is its bare text as a JSON string.
Answer err(std::string text) { return Answer{false, std::move(text)}; }

TEST_F(Plugins, OpenUrlOpensOnlyWebMailAndPhoneLinksWithTheDefaultHandler) {
  for (const char* url : {"https://example.com/a?b=c#d", "http://127.0.0.1:8080/",
                          "mailto:a@b.example", "tel:+15550100"}) {
    EXPECT_EQ(call("plugin:opener|open_url", {{"url", url}}), ok(nullptr)) << url;
  }
  // The link must match a scope pattern from its first character. The last two hold an allowed
  // link further on, and are refused because they begin with something else.
  for (const char* url :
       {"file:///etc/passwd", "kelmo-local://localhost/files/x", "javascript:alert(1)", "",
        "ftp://example.com/", "xdg-open https://example.com", "--help https://example.com"}) {
    EXPECT_EQ(call("plugin:opener|open_url", {{"url", url}}),
              err(fmt::format("Not allowed to open url {}", url)))
        << url;
  }
  // The page never names the program, not even for a URL in the scope.
  EXPECT_EQ(call("plugin:opener|open_url", {{"url", "https://example.com"}, {"with", "sh"}}),
            err("Not allowed to open url https://example.com with sh"));
  // The whole list is compared, so it also shows that none of the refused links, nor the call with
  // `with`, started anything. The link is one argument of its own and passes through no shell, so
  // `?` and `#` arrive unchanged.
  EXPECT_EQ(*started,
            (std::vector<std::vector<std::string>>{{"xdg-open", "https://example.com/a?b=c#d"},
                                                   {"xdg-open", "http://127.0.0.1:8080/"},
                                                   {"xdg-open", "mailto:a@b.example"},
                                                   {"xdg-open", "tel:+15550100"}}));
  EXPECT_EQ(call("plugin:opener|open_url", json::object()).value,
            "invalid args `url` for command `open_url`: command open_url missing required key url");
}

TEST_F(Plugins, RevealShowsTheItemThroughTheFileManagerOrOpensItsFolder) {
  testing::TempDir dir;
  // The comma matters: `dbus-send` splits an array argument at commas, so a bare one would make
  // two items of this path. It must arrive as `%2C`, and the space as `%20`.
  const auto file = dir / "a b,c.txt";
  std::ofstream(file) << "x";
  EXPECT_EQ(call("plugin:opener|reveal_item_in_dir", {{"path", file.string()}}), ok(nullptr));
  // Asserted before the list is indexed. The item's URI is the second to last argument of the
  // command line.
  ASSERT_EQ(ran->size(), 1u);
  EXPECT_EQ(ran->at(0).front(), "dbus-send");
  EXPECT_EQ(ran->at(0).at(ran->at(0).size() - 2),
            "array:string:" + plugins::file_uri(dir.path().string()) + "/a%20b%2Cc.txt");
  // The file manager answered with status 0, so the folder is not opened as well.
  EXPECT_TRUE(started->empty());

  run_status = 1;  // no file manager answers: the folder opens instead
  // This call uses the list form, `paths`, where the first used `path`. What opens is the folder,
  // not the file in it, and the page still gets a success.
  EXPECT_EQ(call("plugin:opener|reveal_item_in_dir", {{"paths", {file.string()}}}), ok(nullptr));
  EXPECT_EQ(*started, (std::vector<std::vector<std::string>>{{"xdg-open", dir.path().string()}}));

  // A relative path gets the same answer as an absolute one that is absent.
  for (const auto& missing : {(dir / "missing").string(), std::string("relative.txt")}) {
    EXPECT_EQ(call("plugin:opener|reveal_item_in_dir", {{"path", missing}}),
              err(fmt::format("the path {} does not exist", missing)));
  }
}

TEST_F(Plugins, TheCheckRunsBeforeAnyCommandAndGrantedCommandsWithoutMeaningSaySo) {
  // The one call here that gets through: `done` is the fake backend's own answer, passed back to
  // the page.
  EXPECT_EQ(call("plugin:window|minimize", {{"label", "main"}}), ok("done"));
  EXPECT_EQ(call("plugin:window|maximize"),
            err("Command plugin:window|maximize not allowed by ACL"));
  // The same granted command is refused from another window, and below from a foreign page in the
  // right window. The second field of `CallFrom` says whether the page is the app's own.
  EXPECT_EQ(call_command(app, "plugin:window|minimize", json::object(), CallFrom{"other", true}),
            err("Command plugin:window|minimize not allowed by ACL"));
  EXPECT_EQ(call_command(app, "plugin:window|minimize", json::object(), CallFrom{"main", false}),
            err("Command plugin:window|minimize not allowed by ACL"));
  EXPECT_EQ(call_command(app, "greet", {{"name", "x"}}, CallFrom{"main", false}),
            err("Command greet not allowed by ACL"));
  // The four refused calls left no trace, so the check comes before the backend is reached.
  EXPECT_EQ(backend->window_commands(),
            (std::vector<std::string>{R"(plugin:window|minimize {"label":"main"})"}));
  // These are granted but nothing here carries them out. The answer differs from the refusal by
  // permission, so a page can tell a missing grant from a missing feature.
  for (const char* granted : {"plugin:menu|new", "plugin:tray|set_icon", "plugin:image|from_bytes",
                              "plugin:resources|close", "plugin:updater|check",
                              "plugin:webview|webview_size", "plugin:window|activity_name",
                              "plugin:window|scene_identifier", "plugin:app|register_listener"}) {
    EXPECT_EQ(call(granted),
              err(fmt::format("Command {} is not supported on this platform", granted)));
  }
}

TEST_F(Plugins, WithoutWindowsTheWindowCommandsAndDialogsAreNotSupported) {
  // Replaces the app and the backend record that `SetUp` made.
  app = build(false);
  EXPECT_EQ(call("plugin:window|minimize"),
            err("Command plugin:window|minimize is not supported on this platform"));
  EXPECT_EQ(call("plugin:window|is_maximized"),
            err("Command plugin:window|is_maximized is not supported on this platform"));
  EXPECT_EQ(call("plugin:dialog|message", {{"message", "hi"}}),
            err("Command plugin:dialog|message is not supported on this platform"));
  // The permission check still comes first: a command without a grant gets the same refusal with
  // windows or without them.
  EXPECT_EQ(call("plugin:window|maximize"),
            err("Command plugin:window|maximize not allowed by ACL"));
}

TEST_F(Plugins, DialogsReachTheBackendWithTheirOptions) {
  EXPECT_EQ(call("plugin:dialog|message", {{"message", "Saved"}, {"kind", "warning"}}),
            ok(nullptr));
  // The extra pair of braces around the filter makes a list with one object in it; without it
  // `filters` would be the object itself.
  EXPECT_EQ(call("plugin:dialog|open",
                 {{"options",
                   {{"multiple", true},
                    {"defaultPath", "/tmp"},
                    {"filters", {{{"name", "Images"}, {"extensions", {"png", "jpg"}}}}}}}}),
            ok(nullptr));
  EXPECT_EQ(call("plugin:dialog|save", json::object()), ok(nullptr));
  {
    // The dialogs stand in the order of the calls above: message, open, save. The count is
    // asserted first, as the indices below need all three.
    const auto dialogs = backend->dialogs();
    ASSERT_EQ(dialogs.size(), 3u);
    EXPECT_EQ(dialogs[0].message, "Saved");
    EXPECT_EQ(dialogs[0].level, "warning");
    EXPECT_TRUE(dialogs[1].multiple);
    EXPECT_EQ(dialogs[1].default_path, "/tmp");
    ASSERT_EQ(dialogs[1].filters.size(), 1u);
    EXPECT_EQ(dialogs[1].filters[0].extensions, (std::vector<std::string>{"png", "jpg"}));
    EXPECT_EQ(dialogs[2].kind, DialogRequest::Kind::kSave);
  }
  EXPECT_EQ(call("plugin:dialog|message", json::object()),
            err("invalid args `message` for command `message`: command message missing required "
                "key message"));
  EXPECT_EQ(call("plugin:dialog|message", {{"message", "x"}, {"kind", "loud"}}),
            err("invalid args `kind` for command `message`: unknown kind loud"));
  // Text is not taken for a boolean. Just the refusal is checked here, not its wording.
  EXPECT_FALSE(call("plugin:dialog|open", {{"options", {{"multiple", "yes"}}}}).ok);
  // confirm() is answered by the page itself; the command does not exist for it.
  EXPECT_EQ(call("plugin:dialog|confirm"), err("Command plugin:dialog|confirm not allowed by ACL"));
}

TEST_F(Plugins, TheDialogPageScriptMakesConfirmAnswerFalseAndAlertShowAMessage) {
  const auto& scripts = app.page_scripts();
  // The script is found by its content, so the order in which the plugins add theirs does not
  // matter.
  const auto script = std::find_if(scripts.begin(), scripts.end(), [](const std::string& s) {
    return s.find("window.confirm") != std::string::npos;
  });
  ASSERT_NE(script, scripts.end());
  EXPECT_NE(script->find("return false;"), std::string::npos);
  EXPECT_NE(script->find("plugin:dialog|message"), std::string::npos);
  // The script must not call `confirm`, which is not granted; its alert goes through `message`,
  // which is.
  EXPECT_EQ(script->find("plugin:dialog|confirm"), std::string::npos);
}

TEST_F(Plugins, EventsFromThePageGoOutLikeTheProgramsOwn) {
  EXPECT_EQ(call("plugin:event|emit", {{"event", "sync-replay-request"}, {"payload", 0}}),
            ok(nullptr));
  // A target may be a window's label or an object with a kind. Without a payload the event carries
  // null, seen as `b null` below.
  EXPECT_EQ(call("plugin:event|emit_to", {{"target", "main"}, {"event", "a"}, {"payload", {1}}}),
            ok(nullptr));
  EXPECT_EQ(call("plugin:event|emit_to", {{"target", {{"kind", "Any"}}}, {"event", "b"}}),
            ok(nullptr));
  // A target that no window has is no error, but nothing is sent: `c` is absent from the events
  // below, as is the event with the bad name.
  EXPECT_EQ(call("plugin:event|emit_to", {{"target", "nobody"}, {"event", "c"}}), ok(nullptr));
  EXPECT_EQ(call("plugin:event|emit", {{"event", "bad name"}}),
            err("Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`."));
  EXPECT_EQ(backend->events(),
            (std::vector<std::string>{"sync-replay-request 0", "a [1]", "b null"}));
  // Each listener gets an id of its own, and `unlisten` takes that id back as `eventId`.
  const auto first = call("plugin:event|listen", {{"event", "sync-status"}, {"handler", 3}});
  const auto second = call("plugin:event|listen", {{"event", "update-status"}, {"handler", 4}});
  ASSERT_TRUE(first.ok && second.ok);
  EXPECT_NE(first.value, second.value);
  EXPECT_EQ(call("plugin:event|unlisten", {{"event", "sync-status"}, {"eventId", first.value}}),
            ok(nullptr));
  EXPECT_FALSE(call("plugin:event|listen", {{"event", "no spaces"}}).ok);
}

TEST_F(Plugins, AppPathAndProcessAnswer) {
  // Literals that have to be changed along with the program's own name, version and identifier.
  EXPECT_EQ(call("plugin:app|name"), ok("Kelmo"));
  EXPECT_EQ(call("plugin:app|version"), ok("0.2.60"));
  EXPECT_EQ(call("plugin:app|identifier"), ok("app.kelmo.desktop"));

  // `join` drops empty parts and takes a later `/d` as one more step, so the parts become
  // `a/c/d/e`. `resolve` starts over at each absolute part: `/z` discards `/x/y`, and `w/..`
  // cancels itself. `normalize` does not climb above the root. `dirname` and `basename` ignore a
  // slash at the end, and the root has neither. The dot that begins `.profile` starts no
  // extension.
  struct Case {
    const char* command;
    json args;
    Answer answer;
  } cases[] = {
      {"join", {{"paths", {"a", "b/../c", "/d", "", "e/"}}}, ok("a/c/d/e")},
      {"join", {{"paths", json::array()}}, ok(".")},
      {"resolve", {{"paths", {"/x", "y", "/z", "w/.."}}}, ok("/z")},
      {"normalize", {{"path", "/a//b/./c/../"}}, ok("/a/b")},
      {"normalize", {{"path", "/../a"}}, ok("/a")},
      {"is_absolute", {{"path", "/a"}}, ok(true)},
      {"is_absolute", {{"path", "a"}}, ok(false)},
      {"dirname", {{"path", "/a/b.txt"}}, ok("/a")},
      {"dirname", {{"path", "/a/"}}, ok("/")},
      {"dirname", {{"path", "/"}}, err("the path / has no parent folder")},
      {"basename", {{"path", "/a/b.tar.gz"}, {"ext", ".gz"}}, ok("b.tar")},
      {"basename", {{"path", "/a/dir/"}}, ok("dir")},
      {"basename", {{"path", "/"}}, err("the path / has no base name")},
      {"extname", {{"path", "/a/b.tar.gz"}}, ok("gz")},
      {"extname", {{"path", "/a/.profile"}}, err("the path /a/.profile has no extension")},
      {"resolve_directory",
       {{"directory", 1}},
       err("the base directory 1 is not supported on this platform")},
      {"resolve_directory",
       {{"directory", 14}, {"path", "/etc"}},
       err("the path /etc is not relative")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call(std::string("plugin:path|") + c.command, c.args), c.answer)
        << c.command << " " << c.args.dump();
  }
  auto data = app.paths().app_data_dir();
  ASSERT_TRUE(data);
  // Directory 14 is the app's data folder, and a relative path is added to it. The absolute `/etc`
  // above is refused, so the result stays under that folder for a plain path such as this one.
  EXPECT_EQ(call("plugin:path|resolve_directory", {{"directory", 14}, {"path", "files/x"}}),
            ok((*data / "files/x").string()));

  EXPECT_EQ(call("plugin:process|exit", {{"code", 3}}), ok(nullptr));
  app.wait_for_calls();  // the call is answered before the loop is asked to end
  EXPECT_EQ(backend->exit_code(), 3);
}

// Plugins read their arguments as the program's commands do: null is no value for an argument
// the command needs, and a number is taken only when it fits the kind exactly.
TEST_F(Plugins, ArgumentsAreReadAsTheCommandsReadTheirs) {
  // An invalid type is a value of the wrong kind, such as 2.5 or the text "14" for a whole number;
  // an invalid value has the right kind but does not fit. 4294967296 is 2 to the power of 32,
  // which cut to 32 bits would become 0, a successful exit. Likewise -1 must not wrap round to a
  // large unsigned number.
  struct Case {
    const char* command;
    json args;
    Answer answer;
  };
  const Case cases[] = {
      {"plugin:opener|open_url",
       {{"url", nullptr}},
       err("invalid args `url` for command `open_url`: invalid type: null, expected a string")},
      {"plugin:process|exit",
       {{"code", 2.5}},
       err("invalid args `code` for command `exit`: invalid type: floating point `2.5`, expected "
           "i32")},
      {"plugin:process|exit",
       {{"code", 4294967296}},
       err("invalid args `code` for command `exit`: invalid value: integer `4294967296`, "
           "expected i32")},
      {"plugin:path|resolve_directory",
       {{"directory", -1}},
       err("invalid args `directory` for command `resolve_directory`: invalid value: integer "
           "`-1`, expected u32")},
      {"plugin:path|resolve_directory",
       {{"directory", "14"}},
       err("invalid args `directory` for command `resolve_directory`: invalid type: string "
           "\"14\", expected u32")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call(c.command, c.args), c.answer) << c.command << " " << c.args.dump();
  }
  EXPECT_EQ(backend->exit_code(), std::nullopt);  // no refused exit reached the loop
}

TEST_F(Plugins, AnOptionalArgumentGivenAsNullIsNotGiven) {
  // `code` is optional, so null counts as left out and the exit code is 0, where a null `url`,
  // which is required, is refused.
  EXPECT_EQ(call("plugin:process|exit", {{"code", nullptr}}), ok(nullptr));
  // The exit reaches the backend after the answer, so the code can't be read before the calls are
  // done.
  app.wait_for_calls();
  EXPECT_EQ(backend->exit_code(), 0);
}

}  // namespace
}  // namespace kelmo::shell
