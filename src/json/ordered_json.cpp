#include <string>
#include <utility>

#include "json/value_kinds.h"

namespace kelmo {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

ojson to_ordered_json(json&& value) {
  switch (value.type()) {
    case json::value_t::object: {
      auto& members = value.get_ref<json::object_t&>();
      ojson out = ojson::object();
      auto& target = out.get_ref<ojson::object_t&>();
      // Room for every member up front: its elements are copied, not moved, when it grows.
      target.reserve(members.size());
      // The keys are unique and already in order, so they are appended as they come.
      while (!members.empty()) {
        auto node = members.extract(members.begin());
        target.emplace_back(std::move(node.key()), to_ordered_json(std::move(node.mapped())));
      }
      return out;
    }
    case json::value_t::array: {
      auto& items = value.get_ref<json::array_t&>();
      ojson out = ojson::array();
      auto& target = out.get_ref<ojson::array_t&>();
      target.reserve(items.size());
      for (auto& item : items) target.push_back(to_ordered_json(std::move(item)));
      return out;
    }
    case json::value_t::string:
      return std::move(value.get_ref<std::string&>());
    default:
      // Numbers, booleans, null and byte strings hold nothing worth moving.
      return ojson(value);
  }
}

}  // namespace kelmo
