/*
 * Tests the permission set built into the program and the check that applies it to a call. The
 * first test pins the content of the embedded set, so that a changed grant shows up as a failure.
 * The second puts calls from several windows and origins to `check_call` with that same set. The
 * third builds a small set by hand, since the embedded one has no denials and no window patterns
 * with wildcards.
 */
#include "shell/permissions.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "app/embedded_config.h"

namespace kelmo::shell {
namespace {

using nlohmann::json;

// The set the program carries: resolved when it was built.
const PermissionSet& embedded_set() {
  // Made on first use and kept until the process ends, so the reference stays valid for every test
  // and no destructor runs at exit.
  static const auto* set = new PermissionSet(config::embedded_permission_set());
  return *set;
}

// The text between `plugin:` and the bar: in `plugin:window|close` the bar is at 13 and the prefix
// is 7 long, so 6 characters are taken, `window`. The key must begin with that prefix, which is
// skipped without a look at it.
std::string module_of(const std::string& key) {
  const auto start = std::string("plugin:").size();
  return key.substr(start, key.find('|') - start);
}

TEST(PermissionSet, TheMainWindowsCapabilityResolvesTo107CommandsWith109Entries) {
  const auto& set = embedded_set();
  std::map<std::string, int> per_module;
  std::size_t entries = 0;
  std::vector<std::string> doubled;
  for (const auto& [key, grants] : set.allowed) {
    ++per_module[module_of(key)];
    entries += grants.size();
    if (grants.size() > 1) doubled.push_back(key);
    for (const auto& grant : grants) {
      // Every grant has the one window pattern `main` and nothing in its other two fields, which
      // is why another window is refused in the next test.
      EXPECT_EQ(grant, (GrantEntry{{"main"}, {}, std::nullopt})) << key;
    }
  }
  // These add up to 107. Counting by module also catches a command lost in one module and gained
  // in another, which the total alone would miss.
  EXPECT_EQ(per_module, (std::map<std::string, int>{{"app", 8},
                                                    {"dialog", 3},
                                                    {"event", 4},
                                                    {"image", 5},
                                                    {"menu", 22},
                                                    {"opener", 2},
                                                    {"path", 8},
                                                    {"process", 2},
                                                    {"resources", 1},
                                                    {"tray", 12},
                                                    {"updater", 4},
                                                    {"webview", 4},
                                                    {"window", 32}}));
  EXPECT_EQ(set.allowed.size(), 107u);
  // Two more than the commands, one for each of the doubled keys below.
  EXPECT_EQ(entries, 109u);
  // Granted by core:window:default and again on their own: two identical entries each.
  EXPECT_EQ(doubled, (std::vector<std::string>{"plugin:window|internal_toggle_maximize",
                                               "plugin:window|is_maximized"}));
  EXPECT_TRUE(set.denied.empty());
  EXPECT_TRUE(set.command_scopes.empty());
  // With this off, the program's own commands need no grant, which the `greet` cases of the next
  // test rely on.
  EXPECT_FALSE(set.check_app_commands);

  ASSERT_EQ(set.global_scopes.size(), 1u);
  // The size is asserted first because `at` throws when the key is absent. These four patterns are
  // what the opener plugin may open.
  const auto& opener = set.global_scopes.at("opener");
  EXPECT_EQ(opener.allow, (std::vector<json>{{{"url", "mailto:*"}},
                                             {{"url", "tel:*"}},
                                             {{"url", "http://*"}},
                                             {{"url", "https://*"}}}));
  EXPECT_TRUE(opener.deny.empty());

  std::vector<std::string> manifest_keys;
  for (const auto& [key, manifest] : set.manifests) manifest_keys.push_back(key);
  // A manifest alone grants nothing: `log` is listed here, yet `plugin:log|log` is among the
  // commands not granted below.
  EXPECT_EQ(manifest_keys, (std::vector<std::string>{
                               "core", "core:app", "core:event", "core:image", "core:menu",
                               "core:path", "core:resources", "core:tray", "core:webview",
                               "core:window", "dialog", "log", "opener", "process", "updater"}));

  // Several of these are close neighbours of granted commands, such as `maximize` beside
  // `toggle_maximize` and `open_path` beside `open_url`, so a grant that is too wide shows here.
  for (const char* not_granted :
       {"plugin:log|log", "plugin:opener|open_path", "plugin:window|maximize",
        "plugin:window|set_title", "plugin:window|hide", "plugin:webview|create_webview",
        "plugin:dialog|confirm", "plugin:dialog|ask"}) {
    EXPECT_FALSE(set.allowed.contains(not_granted)) << not_granted;
  }
  for (const char* granted :
       {"plugin:window|start_dragging", "plugin:window|close", "plugin:window|minimize",
        "plugin:window|toggle_maximize", "plugin:process|restart", "plugin:dialog|message",
        "plugin:event|listen", "plugin:opener|open_url"}) {
    EXPECT_TRUE(set.allowed.contains(granted)) << granted;
  }
}

TEST(PermissionCheck, AllowsOnlyGrantedCommandsOfTheMainWindowFromTheAppsOwnPages) {
  // A plugin command needs three things at once: a page of the app, a window that a grant names,
  // and the grant itself. The program's own commands need just the first, so `greet` passes from
  // `settings` too. An unknown plugin command is refused with the same message as one that is
  // known but not granted.
  struct Case {
    const char* name;
    const char* label;
    bool app_origin;
    bool allowed;
  } cases[] = {
      {"plugin:window|minimize", "main", true, true},
      {"plugin:window|is_maximized", "main", true, true},
      {"plugin:window|maximize", "main", true, false},      // not granted
      {"plugin:log|log", "main", true, false},              // not granted
      {"plugin:no_such_module|x", "main", true, false},     // unknown
      {"plugin:window|minimize", "settings", true, false},  // another window
      {"plugin:window|minimize", "main", false, false},     // a foreign page
      {"greet", "main", true, true},                        // the program's own, unchecked
      {"greet", "settings", true, true},
      {"greet", "main", false, false},  // ... but never for a foreign page
      {"cache_page", "main", false, false},
  };
  for (const auto& c : cases) {
    Call call;
    call.name = c.name;
    call.webview_label = c.label;
    call.from_app_origin = c.app_origin;
    auto checked = check_call(&embedded_set(), call);
    EXPECT_EQ(checked.has_value(), c.allowed) << c.name << " from " << c.label;
    // The error may be read only when there is one. A call wrongly allowed has already failed the
    // expectation above.
    if (!c.allowed && !checked) {
      EXPECT_EQ(checked.error().message, fmt::format("Command {} not allowed by ACL", c.name));
    }
  }
  Call call;
  call.name = "plugin:window|minimize";
  EXPECT_FALSE(check_call(nullptr, call)) << "no permission set grants nothing";
}

TEST(PermissionCheck, ADenialWinsAndWindowPatternsAreGlobs) {
  PermissionSet set;
  // `main-*` needs the hyphen, so `main` itself does not match. `stop` is granted to all windows
  // and denied to `main-2`, so both lists match there and the denial must decide.
  set.allowed["plugin:demo|run"].push_back(GrantEntry{{"main-*"}, {}, {}});
  set.allowed["plugin:demo|stop"].push_back(GrantEntry{{"*"}, {}, {}});
  set.denied["plugin:demo|stop"].push_back(GrantEntry{{"main-2"}, {}, {}});
  auto check = [&](const char* name, const char* label) {
    Call call;
    call.name = name;
    call.webview_label = label;
    return check_call(&set, call).has_value();
  };
  EXPECT_TRUE(check("plugin:demo|run", "main-1"));
  EXPECT_FALSE(check("plugin:demo|run", "main"));
  EXPECT_TRUE(check("plugin:demo|stop", "main-1"));
  EXPECT_FALSE(check("plugin:demo|stop", "main-2"));
}

}  // namespace
}  // namespace kelmo::shell
