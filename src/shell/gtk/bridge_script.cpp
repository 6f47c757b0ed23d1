#include "shell/gtk/bridge_script.h"

#include <fmt/format.h>

namespace kelmo::shell::gtk {

namespace {

constexpr std::string_view kBridgeScript = R"JS((function () {
  'use strict';
  if (window.__KELMO__ || window.top !== window) return;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers.kelmo;
  if (!channel) return;
  var post = channel.postMessage.bind(channel);
  var key = '@KEY@';
  var nextRequest = 1;
  var nextListener = 1;
  var listeners = new Map();

  function base64(bytes) {
    var binary = '';
    for (var i = 0; i < bytes.length; i += 0x8000) {
      binary += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    }
    return btoa(binary);
  }

  function invoke(cmd, args) {
    return new Promise(function (resolve, reject) {
      var request = { id: nextRequest++, cmd: cmd, key: key };
      if (args instanceof ArrayBuffer) {
        request.bytes = base64(new Uint8Array(args));
      } else if (ArrayBuffer.isView(args)) {
        request.bytes = base64(new Uint8Array(args.buffer, args.byteOffset, args.byteLength));
      } else if (args !== undefined) {
        request.args = args;
      }
      var text;
      try {
        text = JSON.stringify(request);
      } catch (e) {
        reject(String(e));
        return;
      }
      post(text).then(function (answer) {
        if (answer && Object.prototype.hasOwnProperty.call(answer, 'ok')) resolve(answer.ok);
        else reject(answer ? answer.err : 'the command bridge gave no answer');
      }, function (error) {
        reject(error && error.message !== undefined ? error.message : String(error));
      });
    });
  }

  function listen(event, handler) {
    if (typeof handler !== 'function') throw new TypeError('listen: handler must be a function');
    var id = nextListener++;
    if (!listeners.has(event)) listeners.set(event, new Map());
    listeners.get(event).set(id, handler);
    return function unlisten() {
      var forEvent = listeners.get(event);
      if (forEvent) forEvent.delete(id);
    };
  }

  function deliver(event, payload) {
    var forEvent = listeners.get(event);
    if (!forEvent) return;
    Array.from(forEvent.values()).forEach(function (handler) {
      try {
        handler({ event: event, payload: payload });
      } catch (e) {
        console.error(e);
      }
    });
  }

  Object.defineProperty(window, '__KELMO__', {
    value: Object.freeze({ invoke: invoke, listen: listen, __deliver: deliver }),
    enumerable: false,
    writable: false,
    configurable: false
  });
})();
)JS";

}  // namespace

std::string bridge_script(std::string_view key) {
  std::string script(kBridgeScript);
  constexpr std::string_view kPlaceholder = "@KEY@";
  script.replace(script.find(kPlaceholder), kPlaceholder.size(), key);
  return script;
}

std::string event_script(std::string_view name_json, std::string_view payload_json) {
  return fmt::format("window.__KELMO__ && window.__KELMO__.__deliver({}, {});", name_json,
                     payload_json);
}

}  // namespace kelmo::shell::gtk
