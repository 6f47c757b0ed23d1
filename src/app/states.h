// The managed states that the set-up hook registers and the rest of the program looks up by
// type. Each one sits behind a mutex of its own.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "support/guarded.h"

namespace kelmo {

// The loopback address where a development server of the service listens.
inline constexpr const char* DEFAULT_SERVER_URL = "http://127.0.0.1:8080";

// The service's base address; every copy of the handle sees the same text.
struct ServerUrlState {
  std::shared_ptr<Guarded<std::string>> url = std::make_shared<Guarded<std::string>>();
};

// The id of the page on screen, if any.
struct ActivePageState {
  Guarded<std::optional<std::string>> page_id;
};

}  // namespace kelmo
