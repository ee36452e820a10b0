#include "shell/bridge.h"

#include <string>

namespace shell {

namespace {

// The first statements of both scripts, inside their function: they stop in a frame and in a
// document of any other origin. A frame's location is its own and set before any script of the
// document runs, so nothing the document does can make it pass. The host comparison also
// refuses any port ("localhost:8080").
std::string app_top_frame_guard() {
    return "  if (window.top !== window.self) return;\n"
           "  if (window.location.protocol !== \"" +
           std::string{APP_SCHEME} + ":\" || window.location.host !== \"" + std::string{APP_HOST} + "\") return;\n";
}

constexpr std::string_view SCRIPT_HEAD = R"JS((function () {
  "use strict";
)JS";

// Runs before any of the page's own scripts. Everything the page must not be able to change
// (the key, the callback store, the transport lookup) lives in this closure.
constexpr std::string_view BRIDGE_SCRIPT_KEY = R"JS(  if (window.__TIDEWELL_BRIDGE__) return;
  var KEY = ")JS";

constexpr std::string_view BRIDGE_SCRIPT_TRANSPORT = R"JS(";
  var transport = )JS";

constexpr std::string_view BRIDGE_SCRIPT_BODY = R"JS(;
  var stringify = JSON.stringify;
  var callbacks = new Map();

  function storeCallback(fn, once) {
    var ids = new Uint32Array(1);
    var id;
    do {
      window.crypto.getRandomValues(ids);
      id = ids[0];
    } while (callbacks.has(id));
    callbacks.set(id, once ? function (value) { callbacks.delete(id); return fn(value); } : fn);
    return id;
  }

  function fireCallback(id, value) {
    var fn = callbacks.get(id);
    if (fn === undefined) {
      console.warn("[TIDEWELL] Couldn't find callback id " + id +
        ". This happens when the page is reloaded while a command is still running.");
      return;
    }
    fn(value);
  }

  function dropCallback(id) {
    callbacks.delete(id);
  }

  var queue = [];
  var timer = null;

  function sendQueued() {
    var channel = transport();
    if (!channel) return false;
    while (queue.length > 0) channel.postMessage(queue.shift());
    return true;
  }

  function send(text) {
    queue.push(text);
    if (timer !== null) return;
    if (sendQueued()) return;
    timer = setInterval(function () {
      if (sendQueued()) {
        clearInterval(timer);
        timer = null;
      }
    }, 50);
  }

  function invoke(cmd, args, options) {
    if (args === undefined) args = {};
    return new Promise(function (resolve, reject) {
      var success = storeCallback(function (value) { dropCallback(failure); resolve(value); }, true);
      var failure = storeCallback(function (error) { dropCallback(success); reject(error); }, true);
      var message = { cmd: cmd, callback: success, error: failure, payload: args, invokeKey: KEY };
      if (options !== undefined) message.options = options;
      send(stringify(message));
    });
  }

  // event name -> Map(listener id -> handler callback id)
  var listeners = new Map();

  function addListener(event, id, handler) {
    if (!listeners.has(event)) listeners.set(event, new Map());
    listeners.get(event).set(id, handler);
  }

  function dropListener(event, id) {
    var forEvent = listeners.get(event);
    if (!forEvent || !forEvent.has(id)) return;
    dropCallback(forEvent.get(id));
    forEvent.delete(id);
  }

  function deliver(value, ids) {
    var forEvent = listeners.get(value.event);
    if (!forEvent) return;
    ids.forEach(function (id) {
      var handler = forEvent.get(id);
      if (handler === undefined) return;
      try {
        fireCallback(handler, { event: value.event, payload: value.payload, id: id });
      } catch (e) {
        console.error(e);
      }
    });
  }

  Object.defineProperty(window, "__TIDEWELL_BRIDGE__", {
    value: Object.freeze({ storeCallback: storeCallback, fireCallback: fireCallback, dropCallback: dropCallback,
                           invoke: invoke }),
    writable: false, configurable: false, enumerable: false
  });
  Object.defineProperty(window, "__TIDEWELL_EVENTS__", {
    value: Object.freeze({ dropListener: dropListener, addListener: addListener, deliver: deliver }),
    writable: false, configurable: false, enumerable: false
  });
})();
)JS";

// Hands qualifying link clicks to the link-opening facility. It listens on the window in the
// bubbling phase, so that the page's own handlers have had the chance to prevent the default.
constexpr std::string_view LINK_CLICK_SCRIPT_BODY = R"JS(  var OPENABLE = ["http:", "https:", "mailto:", "tel:"];
  window.addEventListener("click", function (event) {
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) return;
    var node = event.target;
    while (node && !(node instanceof Element)) node = node.parentNode;
    var anchor = node ? node.closest("a") : null;
    if (!anchor || !anchor.hasAttribute("href") || typeof anchor.href !== "string") return;
    if (!(anchor.target === "_blank" || event.ctrlKey || event.shiftKey)) return;
    var url;
    try {
      url = new URL(anchor.href, window.location.href);
    } catch (e) {
      return;
    }
    if (OPENABLE.indexOf(url.protocol) === -1) return;
    event.preventDefault();
    window.__TIDEWELL_BRIDGE__.invoke("plugin:opener|open_url", { url: url.href }).catch(function (error) {
      console.error(error);
    });
  });
})();
)JS";

} // namespace

std::string bridge_script(std::string_view invoke_key, std::string_view transport) {
    std::string script{SCRIPT_HEAD};
    script.append(app_top_frame_guard());
    script.append(BRIDGE_SCRIPT_KEY);
    script.append(invoke_key);
    script.append(BRIDGE_SCRIPT_TRANSPORT);
    script.append(transport);
    script.append(BRIDGE_SCRIPT_BODY);
    return script;
}

std::string link_click_script() {
    std::string script{SCRIPT_HEAD};
    script.append(app_top_frame_guard());
    script.append(LINK_CLICK_SCRIPT_BODY);
    return script;
}

} // namespace shell
