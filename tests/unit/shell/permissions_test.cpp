#include "shell/permissions.h"

#include <gtest/gtest.h>

#include <span>
#include <stdexcept>

#include "app/embedded_config.h"
#include "shell/permission_resolver.h"
#include "shell/permission_table.h"

namespace kelmo::shell {
namespace {

using nlohmann::json;

// The set the program carries: resolved when it was built.
const PermissionSet& embedded_set() {
  static const auto* set = new PermissionSet(config::embedded_permission_set());
  return *set;
}

// The manifests and capabilities the build embedded, resolved now.
Result<PermissionSet> resolve_embedded_texts() {
  std::vector<std::string_view> manifests;
  std::vector<std::string_view> capabilities;
  for (const auto& [path, text] : config::embedded_files()) {
    if (path.starts_with("permissions/")) manifests.push_back(text);
    if (path.starts_with("capabilities/")) capabilities.push_back(text);
  }
  return resolve_permissions(manifests, capabilities);
}

// The build writes the resolved set out as tables and start-up reads it back: nothing may be
// lost or reordered on the way, and a table that ends early or goes on is refused.
TEST(PermissionSet, TheSetResolvedAtBuildTimeIsTheSetOfTheEmbeddedManifests) {
  auto resolved = resolve_embedded_texts();
  ASSERT_TRUE(resolved) << resolved.error().message;
  EXPECT_TRUE(embedded_set() == *resolved);

  auto demo = resolve_permissions(
      {R"({"key": "demo", "commands": ["run"], "permissions": {"urls": {"scope":
           {"allow": [{"url": "https://*"}], "deny": [{"url": "https://x/*"}, 7]}}}})"},
      {R"({"identifier": "main", "windows": ["main", "w*"], "webviews": ["v"], "local": true,
           "permissions": ["demo:allow-run", "demo:deny-run", "demo:urls"]})"});
  ASSERT_TRUE(demo) << demo.error().message;
  demo->command_scopes.emplace(42, Scope{{json{{"path", "/a"}}}, {}});
  demo->allowed.at("plugin:demo|run").front().scope = 42;
  demo->check_app_commands = true;
  const PermissionTable table = write_permission_table(*demo);
  EXPECT_TRUE(read_permission_table(table.numbers, table.text, table.text_ends) == *demo);

  const std::span<const std::uint64_t> numbers(table.numbers);
  const std::span<const std::uint32_t> ends(table.text_ends);
  EXPECT_THROW(read_permission_table(numbers.first(numbers.size() - 1), table.text, ends),
               std::runtime_error);
  EXPECT_THROW(read_permission_table(numbers, table.text, ends.first(ends.size() - 1)),
               std::runtime_error);
  auto longer = table.numbers;
  longer.push_back(0);
  EXPECT_THROW(read_permission_table(longer, table.text, ends), std::runtime_error);
  // A text that would end past the characters there are.
  EXPECT_THROW(read_permission_table(numbers, std::string_view(table.text).substr(0, 3), ends),
               std::runtime_error);
}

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
      EXPECT_EQ(grant, (GrantEntry{{"main"}, {}, std::nullopt})) << key;
    }
  }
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
  EXPECT_EQ(entries, 109u);
  // Granted by core:window:default and again on their own: two identical entries each.
  EXPECT_EQ(doubled, (std::vector<std::string>{"plugin:window|internal_toggle_maximize",
                                               "plugin:window|is_maximized"}));
  EXPECT_TRUE(set.denied.empty());
  EXPECT_TRUE(set.command_scopes.empty());
  EXPECT_FALSE(set.check_app_commands);

  ASSERT_EQ(set.global_scopes.size(), 1u);
  const auto& opener = set.global_scopes.at("opener");
  EXPECT_EQ(opener.allow, (std::vector<json>{{{"url", "mailto:*"}},
                                             {{"url", "tel:*"}},
                                             {{"url", "http://*"}},
                                             {{"url", "https://*"}}}));
  EXPECT_TRUE(opener.deny.empty());

  std::vector<std::string> manifest_keys;
  for (const auto& [key, manifest] : set.manifests) manifest_keys.push_back(key);
  EXPECT_EQ(manifest_keys, (std::vector<std::string>{
                               "core", "core:app", "core:event", "core:image", "core:menu",
                               "core:path", "core:resources", "core:tray", "core:webview",
                               "core:window", "dialog", "log", "opener", "process", "updater"}));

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

// A manifest and a capability small enough to break one thing at a time.
const char* kDemoManifest = R"({"key": "demo", "commands": ["run_fast", "stop"],
  "default": ["allow-run-fast"],
  "permissions": {"allow-urls": {"scope": {"allow": [{"url": "https://*"}]}}}})";

std::string capability(const std::string& permissions, const std::string& extra = "") {
  return R"({"identifier": "main", "windows": ["main"], "local": true)" + extra +
         R"(, "permissions": )" + permissions + "}";
}

TEST(PermissionResolver, ExpandsDefaultSetsAndKeepsEveryGrantEntry) {
  const std::string core = R"({"key": "core", "default": ["demo:default", "demo:allow-urls"]})";
  auto set = resolve_permissions({kDemoManifest, core},
                                 {capability(R"(["core:default", "demo:allow-run-fast",
                                                  "demo:deny-stop"])")});
  ASSERT_TRUE(set) << set.error().message;
  EXPECT_EQ(set->allowed.at("plugin:demo|run_fast").size(), 2u);
  EXPECT_EQ(set->denied.at("plugin:demo|stop").size(), 1u);
  EXPECT_EQ(set->global_scopes.at("demo").allow, (std::vector<json>{{{"url", "https://*"}}}));
}

TEST(PermissionResolver, RefusesWhatItCannotResolve) {
  struct Case {
    std::vector<std::string> manifests;
    std::string capability;
    std::string error;
  } cases[] = {
      {{kDemoManifest}, capability(R"(["demo:allow-fly"])"), "unknown permission demo:allow-fly"},
      {{kDemoManifest}, capability(R"(["nothing:default"])"), "unknown permission nothing:default"},
      {{kDemoManifest}, capability(R"(["allow-run-fast"])"), "unknown permission allow-run-fast"},
      {{R"({"key": "demo", "commands": ["a"], "default": ["allow-b"]})"},
       capability("[]"),
       "unknown permission demo:allow-b"},
      {{R"({"key": "demo", "commands": ["a"],
           "permissions": {"allow-x": {"commands": {"allow": ["b"]}}}})"},
       capability("[]"),
       "permission demo:allow-x: names the unknown command b"},
      {{R"({"key": "a", "default": ["b:default"]})", R"({"key": "b", "default": ["a:default"]})"},
       capability("[]"),
       "the default set a:default reaches itself"},
      {{kDemoManifest, kDemoManifest}, capability("[]"), "two manifests have the key demo"},
      {{kDemoManifest},
       capability(R"(["demo:default"])", R"(, "remote": {"urls": ["https://*"]})"),
       "capability main: grants to remote pages are not supported"},
      {{"[1, 2]"}, capability("[]"), "a manifest is not a JSON object"},
  };
  for (const auto& c : cases) {
    std::vector<std::string_view> manifests(c.manifests.begin(), c.manifests.end());
    auto set = resolve_permissions(manifests, {c.capability});
    ASSERT_FALSE(set) << c.error;
    EXPECT_NE(set.error().message.find(c.error), std::string::npos)
        << set.error().message << " does not hold " << c.error;
  }
}

TEST(PermissionCheck, AllowsOnlyGrantedCommandsOfTheMainWindowFromTheAppsOwnPages) {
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
