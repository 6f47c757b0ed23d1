// The event module. Events reach every page of the application's origin through the bridge,
// and the page's own client hands them to its listeners; `listen` and `unlisten` only check
// the name and hand out ids, so that a client that registers its listeners through the bridge
// works the same way.
#include <atomic>
#include <memory>

#include "shell/plugins/core_plugins.h"
#include "shell/plugins/plugin_support.h"

namespace kelmo::shell::plugins {

namespace {

Result<std::string> event_name(const Call& call) {
  auto event = required_arg<std::string>(call, "event");
  if (!event) return event;
  if (auto checked = check_event_name(*event); !checked) return std::unexpected(checked.error());
  return event;
}

// The label that an emit_to target names: the label itself, or {"kind": ..., "label": ...};
// nullopt for a target of every kind ("Any").
Result<std::optional<std::string>> target_label(const Call& call) {
  auto target = required_arg<nlohmann::json>(call, "target");
  if (!target) return std::unexpected(target.error());
  if (target->is_string()) return std::optional<std::string>(target->get<std::string>());
  if (target->is_object()) {
    if (target->value("kind", "") == "Any") return std::optional<std::string>();
    auto label = target->find("label");
    if (label != target->end() && label->is_string()) {
      return std::optional<std::string>(label->get<std::string>());
    }
  }
  return std::unexpected(invalid_arg(call, "target", "expected a label or a target object"));
}

Status emit(const AppHandle& app, const Call& call, const std::string& event) {
  auto payload = optional_arg<nlohmann::json>(call, "payload");
  if (!payload) return std::unexpected(payload.error());
  return app.emit(event, ojson(payload->value_or(nullptr)));
}

bool names_a_window(const AppHandle& app, const std::string& label) {
  for (const auto& window : app.context().config.windows) {
    if (window.create && window.label == label) return true;
  }
  return false;
}

}  // namespace

Plugin event_plugin() {
  Plugin plugin;
  plugin.name = "event";
  auto next_id = std::make_shared<std::atomic<std::uint32_t>>(1);
  plugin.commands["listen"] = [next_id](AppHandle, Call call) {
    auto event = event_name(call);
    if (!event) return answer(call, std::unexpected(event.error()));
    answer(call, ojson(next_id->fetch_add(1)));
  };
  plugin.commands["unlisten"] = [](AppHandle, Call call) {
    auto event = event_name(call);
    if (!event) return answer(call, std::unexpected(event.error()));
    auto id = required_arg<std::uint32_t>(call, "eventId");
    if (!id) return answer(call, std::unexpected(id.error()));
    answer(call, ojson(nullptr));
  };
  plugin.commands["emit"] = [](AppHandle app, Call call) {
    auto event = event_name(call);
    if (!event) return answer(call, std::unexpected(event.error()));
    auto emitted = emit(app, call, *event);
    answer(call, emitted ? Result<ojson>(nullptr) : std::unexpected(emitted.error()));
  };
  plugin.commands["emit_to"] = [](AppHandle app, Call call) {
    auto label = target_label(call);
    if (!label) return answer(call, std::unexpected(label.error()));
    auto event = event_name(call);
    if (!event) return answer(call, std::unexpected(event.error()));
    // The program shows one webview per window: an event for one of its windows goes out like
    // any other, and one for a label that names no window reaches nobody.
    if (*label && !names_a_window(app, **label)) return answer(call, ojson(nullptr));
    auto emitted = emit(app, call, *event);
    answer(call, emitted ? Result<ojson>(nullptr) : std::unexpected(emitted.error()));
  };
  return plugin;
}

}  // namespace kelmo::shell::plugins
