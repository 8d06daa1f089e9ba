#include "page_script.hpp"

#include "origin.hpp"
#include "webview/application.hpp"

namespace orvane::platform::webview {

std::string page_script(std::string_view key) {
  // The key stays in this closure: a frame that did not get this script cannot produce it, so the shell can
  // tell our top frame's messages from anything else's. A call is posted to the shell's own scheme and its
  // answer is the response, JSON text parsed here once; the page's events come the same way, as the answer to
  // a request for them that is always outstanding. fetch is taken before any page code runs, so a page script
  // that replaced it never sees the key.
  std::string script = R"JS((() => {
  if (window.__ORVANE_IPC__) return;
  const send = window.fetch.bind(window);
  const address = ")JS";
  script += kOrigin;
  script += kCallPath;
  script += R"JS(";
  const key = ")JS";
  script += key;
  script += R"JS(";
  const post = (message) =>
    send(address, {
      method: "POST",
      cache: "no-store",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify(Object.assign({}, message, { key })),
    })
      .then((response) => response.text())
      .then((text) => JSON.parse(text));
  // Each batch is dispatched in order before the next is asked for; a listener that throws stops no other.
  const pump = () =>
    post({ kind: "events" }).then(
      (reply) => {
        if (!reply || !reply.ok || !Array.isArray(reply.value)) return setTimeout(pump, 1000);
        for (const detail of reply.value) window.dispatchEvent(new CustomEvent("orvane-ipc", { detail }));
        pump();
      },
      () => setTimeout(pump, 1000),
    );
  pump();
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
