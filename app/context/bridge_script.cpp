// The page script that creates the bridge object before the page's own scripts run.
//
// It defines, in the page's main world, `quarvelShell` with the three members the page needs:
// call(command, args) (one message to the native side; resolves with the reply's JSON value,
// rejects with the plain error text), on(event, callback) (returns a function that stops
// listening) and win(operation) ("min" minimizes window "main", anything else closes it). Events
// come back through one fixed function, __quarvelDeliver(name, payloadText), which the native side
// calls with both values as arguments: a payload is parsed as JSON and never run. A primary press
// on an element that itself carries the data-drag attribute starts a window drag (a double press
// toggles the maximized state).
#include "app/context/app_context.hpp"

namespace quarvel::context {

const std::string_view bridge_script = R"js((() => {
  'use strict';
  if (!window.webkit || !window.webkit.messageHandlers || !window.webkit.messageHandlers.quarvel) {
    return;
  }
  const handler = window.webkit.messageHandlers.quarvel;
  const reason = (e) => (e && typeof e === 'object' && typeof e.message === 'string')
    ? e.message : String(e);
  const send = (message) => handler.postMessage(JSON.stringify(message))
    .then((text) => JSON.parse(text), (e) => { throw reason(e); });
  const listeners = new Map();
  const op = (module, operation, extra) => send(Object.assign({}, extra || {},
    { kind: 'op', module: module, op: operation }));
  const call = (command, args) => send({
    kind: 'call', cmd: String(command), args: args === undefined ? {} : args });
  const on = (event, callback) => {
    const name = String(event);
    let set = listeners.get(name);
    if (!set) {
      set = new Set();
      listeners.set(name, set);
      op('event', 'listen', { event: name }).catch(() => {});
    }
    set.add(callback);
    return () => {
      set.delete(callback);
      if (set.size === 0 && listeners.get(name) === set) {
        listeners.delete(name);
        op('event', 'unlisten', { event: name }).catch(() => {});
      }
    };
  };
  const win = (operation) => op('window', operation === 'min' ? 'minimize' : 'close');
  const deliver = (name, payloadText) => {
    const set = listeners.get(name);
    if (!set) {
      return;
    }
    const payload = JSON.parse(payloadText);
    for (const callback of Array.from(set)) {
      try { callback(payload); } catch (e) { console.error(e); }
    }
  };
  Object.defineProperty(window, '__quarvelDeliver', { value: deliver });
  Object.defineProperty(window, 'quarvelShell', {
    value: Object.freeze({ call: call, on: on, win: win }), enumerable: true });
  document.addEventListener('mousedown', (e) => {
    if (e.button !== 0 || !(e.target instanceof Element) || !e.target.hasAttribute('data-drag')) {
      return;
    }
    op('window', e.detail === 2 ? 'toggle_maximize' : 'start_dragging').catch(() => {});
  }, true);
})();
)js";

}  // namespace quarvel::context
