// The typed registry of managed states: each state is registered once and looked up by its
// type from any thread. Registered states live as long as the registry (the whole process).
// States are keyed by the identity of T* rather than T, so that code which only passes a state
// along (the command router) can look it up with the state's type merely declared.
#pragma once

#include <memory>
#include <mutex>
#include <type_traits>
#include <typeindex>
#include <unordered_map>

namespace kelmo::shell {

class StateRegistry {
 public:
  // Registers `state` under its type; answers false (and keeps the first) when one is there.
  template <class T>
  bool manage(std::shared_ptr<T> state) {
    std::lock_guard lock(mutex_);
    return states_
        .emplace(std::type_index(typeid(std::remove_cv_t<T>*)),
                 std::shared_ptr<void>(std::move(state)))
        .second;
  }

  // The state of type T, or null when it was never registered.
  template <class T>
  std::shared_ptr<T> try_get() const {
    std::lock_guard lock(mutex_);
    auto it = states_.find(std::type_index(typeid(std::remove_cv_t<T>*)));
    if (it == states_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
};

}  // namespace kelmo::shell
