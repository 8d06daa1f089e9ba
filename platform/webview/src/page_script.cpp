#include "page_script.hpp"

namespace orvane::platform::webview {

std::string page_script(std::string_view key) {
  // The key stays in this closure: a frame that did not get this script cannot produce it, so the shell can
  // tell our top frame's messages from anything else's. Replies are JSON text, parsed here once.
  std::string script = R"JS((() => {
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers && handlers.orvane;
  if (!handler || window.__ORVANE_IPC__) return;
  const key = ")JS";
  script += key;
  script += R"JS(";
  const post = (message) =>
    handler.postMessage(Object.assign({}, message, { key })).then((text) => JSON.parse(text));
  Object.defineProperty(window, "__ORVANE_IPC__", {
    value: Object.freeze({ post }),
    writable: false,
    configurable: false,
    enumerable: false,
  });
})();
)JS";
  return script;
}

}  // namespace orvane::platform::webview
