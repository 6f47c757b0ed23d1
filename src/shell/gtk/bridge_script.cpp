/*
 * Builds the JavaScript that gives a page its window.__KELMO__ object, and the snippets that bring
 * events to it. A page's invoke posts its request, with the key in it, to the kelmo message
 * handler and settles its promise from the answer's ok or err. An event snippet runs the handlers
 * that listen registered for that name, so the bridge script has to run first.
 */
#include "shell/gtk/bridge_script.h"

#include <fmt/format.h>

namespace kelmo::shell::gtk {

namespace {

// Installs once, in the top frame alone, and only where the message handler exists. Bytes are
// turned into text in slices of 0x8000 because apply passes each byte as an argument and engines
// limit how many a call may take: 70000 bytes go as 32768, 32768 and 4464. Delivery walks a copy
// of the handlers, so one may unlisten while it runs, and one that throws does not stop the rest.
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

  function settle(answer) {
    if (answer && Object.prototype.hasOwnProperty.call(answer, 'ok')) return answer.ok;
    throw answer ? answer.err : 'the command bridge gave no answer';
  }

  function failed(error) {
    throw error && error.message !== undefined ? error.message : String(error);
  }

  // The call's promise is the message's own, chained once: no promise of our own wraps it.
  // What throws before the message is posted rejects the call, as it always has.
  function invoke(cmd, args) {
    try {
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
        return Promise.reject(String(e));
      }
      return post(text).then(settle, failed);
    } catch (e) {
      return Promise.reject(e);
    }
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
  // The key lands unescaped between single quotes, so it must hold no quote, backslash or line
  // break.
  script.replace(script.find(kPlaceholder), kPlaceholder.size(), key);
  return script;
}

std::string event_script(std::string_view name_json, std::string_view payload_json) {
  // Both values are pasted in as source and must already be JSON text, the name with its quotes:
  // "tick" and 5 end in __deliver("tick", 5). The && makes this do nothing on a page without the
  // bridge.
  return fmt::format("window.__KELMO__ && window.__KELMO__.__deliver({}, {});", name_json,
                     payload_json);
}

}  // namespace kelmo::shell::gtk
