/*
 * Supplies the page-side half of the call channel as one script, which ShellWindow injects at
 * document start when the context asks for the global object. The script posts each call as JSON
 * text to the message handler. It turns the shell's prefixed reply into a resolved value or a
 * rejection carrying the error text, and it defines a frozen, non-writable window.__SHELL__. When
 * the handler is absent it returns early and defines nothing.
 */
#include "shell/gtk/global_script.hpp"

namespace shell::gtk {

// Every call travels as one JSON text through the script message handler and
// comes back as "ok:<json>" or "err:<text>", so that a rejection carries the
// plain error text rather than an Error object.
std::string_view global_script() {
    // A raw string literal has static storage, so the returned view stays valid for the whole run.
    // A missing args is sent as {}. A value that JSON.stringify rejects, or a reply without either
    // prefix, rejects the promise with a string. The drag listener runs in the capture phase;
    // event.detail 2 marks the second press of a double press. Its rejections are caught, so a
    // refused drag leaves no unhandled rejection.
    return R"js((() => {
  "use strict";
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.talvoran;
  if (!channel) return;
  const post = (message) => {
    let text;
    try {
      text = JSON.stringify(message);
    } catch (error) {
      return Promise.reject(String(error));
    }
    return channel.postMessage(text).then(
      (reply) => {
        if (typeof reply === "string" && reply.startsWith("ok:")) return JSON.parse(reply.slice(3));
        if (typeof reply === "string" && reply.startsWith("err:")) throw reply.slice(4);
        throw "malformed answer of the shell";
      },
      (error) => {
        throw String((error && error.message) || error);
      });
  };
  const invoke = (command, args) =>
    post({ kind: "invoke", command: String(command), args: args === undefined ? {} : args });
  const builtin = (module, operation, args) =>
    post({ kind: "builtin", module: String(module), operation: String(operation),
           args: args === undefined ? {} : args });
  const shell = Object.freeze({
    invoke,
    builtin,
    window: Object.freeze({
      show: () => builtin("window", "show"),
      close: () => builtin("window", "close"),
      minimize: () => builtin("window", "minimize"),
    }),
  });
  Object.defineProperty(window, "__SHELL__", { value: shell });

  // A press directly on an element that carries the attribute moves the
  // window; a double press asks to toggle maximise. Presses on its children
  // do not count, so buttons inside a drag region keep working.
  const DRAG_REGION = "data-shell-drag-region";
  window.addEventListener("mousedown", (event) => {
    const target = event.target;
    if (event.button !== 0 || !(target instanceof Element) || !target.hasAttribute(DRAG_REGION))
      return;
    const operation = event.detail === 2 ? "internal_toggle_maximize" : "start_dragging";
    builtin("window", operation).catch(() => {});
  }, true);
})();
)js";
}

} // namespace shell::gtk
