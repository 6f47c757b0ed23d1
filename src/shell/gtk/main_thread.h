// Work from other threads enters the GTK main loop here: GTK and WebKit objects are only ever
// touched on the main thread.
#pragma once

#include <functional>
#include <memory>

namespace kelmo::shell::gtk {

// Runs `task` on the main thread: at once when called there, else from the main loop.
void run_on_main(std::function<void()> task);

// Shared ownership of an object that must be destroyed on the main thread (one that holds
// GTK or WebKit references) while copies travel through other threads.
template <class T>
std::shared_ptr<T> main_thread_owned(T* object) {
  return std::shared_ptr<T>(object, [](T* p) { run_on_main([p] { delete p; }); });
}

}  // namespace kelmo::shell::gtk
