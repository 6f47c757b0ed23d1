// The script that every page of the application's origin gets at document start, in its top
// frame: it gives the page `window.__KELMO__`:
//   invoke(cmd, args) -> Promise: resolves with the answer, or rejects with the error value
//     itself (the command's error string, not an Error object); an ArrayBuffer or typed array
//     as `args` travels as a raw byte payload;
//   listen(event, handler) -> unlisten(): the handler gets {event, payload} for each event.
// Calls go to the script message handler `kKelmoMessageHandler` as bridge-protocol request
// text; each carries the key that only this script holds, so that a frame that merely reaches
// the message handler cannot call in.
#pragma once

#include <string>
#include <string_view>

namespace kelmo::shell::gtk {

inline constexpr const char* kKelmoMessageHandler = "kelmo";

std::string bridge_script(std::string_view key);

// The script that hands an event to the page (`name` and `payload_json` as JSON text).
std::string event_script(std::string_view name_json, std::string_view payload_json);

}  // namespace kelmo::shell::gtk
