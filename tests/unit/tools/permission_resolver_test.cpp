/*
 * Checks that manifests and capabilities given as JSON text resolve to the right set of
 * permissions, and that the set survives being written to number and text tables and read back.
 * The first test resolves the embedded texts afresh and compares the result with the set the
 * program carries, then damages a table in one place at a time. The later tests hand small
 * manifests to the resolver and look either at the grants it gives or at the text of its error.
 */
#include "tools/permission_resolver.h"

#include <gtest/gtest.h>

#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/embedded_config.h"
#include "shell/permission_table.h"
#include "tools/permission_table_writer.h"

namespace kelmo::tools {
namespace {

using nlohmann::json;
using shell::read_permission_table;

// The manifests and capabilities the build embedded, resolved now.
Result<PermissionSet> resolve_embedded_texts() {
  // The views point into the embedded texts, and the path prefix alone decides which list a text
  // joins. A file under neither prefix is passed over.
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
  EXPECT_TRUE(config::embedded_permission_set() == *resolved);

  // The text holds what a table could easily lose: a window pattern, a webview, a command both
  // allowed and denied, and a deny list whose second entry is the bare number 7 and not an object.
  auto demo = resolve_permissions(
      {R"({"key": "demo", "commands": ["run"], "permissions": {"urls": {"scope":
           {"allow": [{"url": "https://*"}], "deny": [{"url": "https://x/*"}, 7]}}}})"},
      {R"({"identifier": "main", "windows": ["main", "w*"], "webviews": ["v"], "local": true,
           "permissions": ["demo:allow-run", "demo:deny-run", "demo:urls"]})"});
  ASSERT_TRUE(demo) << demo.error().message;
  // The manifest gives its command no scope of its own, so one is put in by hand under the number
  // 42 and the grant is pointed at it. The number has to come back unchanged, or the grant would
  // refer to another scope.
  demo->command_scopes.emplace(42, Scope{{json{{"path", "/a"}}}, {}});
  demo->allowed.at("plugin:demo|run").front().scope = 42;
  demo->check_app_commands = true;
  const PermissionTable table = write_permission_table(*demo);
  EXPECT_TRUE(read_permission_table(table.numbers, table.text, table.text_ends) == *demo);

  // Spans let the table be cut by one element without a copy. Each damaged call changes one of the
  // three parts and leaves the other two whole, so a throw can come only from that part.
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

// A manifest and a capability small enough to break one thing at a time.
const char* kDemoManifest = R"({"key": "demo", "commands": ["run_fast", "stop"],
  "default": ["allow-run-fast"],
  "permissions": {"allow-urls": {"scope": {"allow": [{"url": "https://*"}]}}}})";

// The permissions are the text of a JSON array. The extra text goes in straight after a complete
// member, so it must start with its own comma.
std::string capability(const std::string& permissions, const std::string& extra = "") {
  return R"({"identifier": "main", "windows": ["main"], "local": true)" + extra +
         R"(, "permissions": )" + permissions + "}";
}

TEST(PermissionResolver, ExpandsDefaultSetsAndKeepsEveryGrantEntry) {
  // A default set may name the default set of another manifest: core:default leads to
  // demo:default, which leads to demo:allow-run-fast.
  const std::string core = R"({"key": "core", "default": ["demo:default", "demo:allow-urls"]})";
  auto set = resolve_permissions({kDemoManifest, core},
                                 {capability(R"(["core:default", "demo:allow-run-fast",
                                                  "demo:deny-stop"])")});
  ASSERT_TRUE(set) << set.error().message;
  // The command is reached twice, through core:default and by the capability's direct entry, and
  // both grants are kept. The permission writes run-fast with a hyphen where the command has an
  // underscore.
  EXPECT_EQ(set->allowed.at("plugin:demo|run_fast").size(), 2u);
  EXPECT_EQ(set->denied.at("plugin:demo|stop").size(), 1u);
  // The permission demo:allow-urls has a scope but names no command, so its scope is kept for the
  // whole manifest under the key demo.
  EXPECT_EQ(set->global_scopes.at("demo").allow, (std::vector<json>{{{"url", "https://*"}}}));
}

TEST(PermissionResolver, RefusesWhatItCannotResolve) {
  // Cases with an empty permission list show that manifests are checked even when no capability
  // uses them. A default set may leave out its own key, so allow-b is reported as demo:allow-b,
  // but a capability may not: there allow-run-fast stays unknown.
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
    // The views borrow the strings of the case, which outlives the call.
    std::vector<std::string_view> manifests(c.manifests.begin(), c.manifests.end());
    auto set = resolve_permissions(manifests, {c.capability});
    ASSERT_FALSE(set) << c.error;
    EXPECT_NE(set.error().message.find(c.error), std::string::npos)
        << set.error().message << " does not hold " << c.error;
  }
}

}  // namespace
}  // namespace kelmo::tools
