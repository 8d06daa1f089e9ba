#include "page_script.hpp"

#include "origin.hpp"
#include "webview/application.hpp"

namespace orvane::platform::webview {

std::string page_script(std::string_view key) {
  // The key stays in this closure: a frame that did not get this script cannot produce it, so the shell can
  // tell our top frame's messages from anything else's. A call is posted to the shell's own scheme and its
  // answer is the response, JSON text parsed here once; the page's events come the same way, as the answer to
  // a request for them that is always outstanding.
  //
  // Every built-in the script uses is taken before any page code runs and called so that nothing the page can
  // replace sees the key: page code, or a frame of the same origin, may swap JSON.stringify, Object.assign, a
  // prototype's method or a global constructor. So the message is written without the key, and the key is put
  // into the text last (the shell keeps the last of two equal keys); promises are awaited, never given to a
  // replaceable then(), and objects that carry the key have no prototype to look things up on.
  std::string script = R"JS((() => {
  if (window.__ORVANE_IPC__) return;
  const send = window.fetch.bind(window);
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const apply = Reflect.apply;
  const slice = String.prototype.slice;
  const responseText = Response.prototype.text;
  const dispatch = EventTarget.prototype.dispatchEvent;
  const later = window.setTimeout.bind(window);
  const finiteNumber = Number.isFinite;
  const isArray = Array.isArray;
  const Pending = Promise;
  const IpcEvent = CustomEvent;
  const Refusal = TypeError;
  const address = ")JS";
  script += kOrigin;
  script += kCallPath;
  script += R"JS(";
  const key = ")JS";
  script += key;
  script += R"JS(";
  // JSON has no NaN or infinity: they would be written as null, which the shell reads as no value at all, so a
  // limit price that is not a number would go out as a market order. Such a number never leaves the page.
  const finite = (name, value) => {
    if (typeof value === "number" && !finiteNumber(value)) {
      throw new Refusal((name === "" ? "the call" : name) + " must be a finite number, not " + value);
    }
    return value;
  };
  const body = (message) => {
    const text = stringify(message, finite);
    if (typeof text !== "string" || text[0] !== "{") throw new Refusal("a call is one object");
    const members = apply(slice, text, [1, -1]);
    return "{" + members + (members === "" ? "" : ",") + '"key":"' + key + '"}';
  };
  const post = async (message) => {
    // Without a prototype: fetch reads every member it knows of, and a getter that page code put on
    // Object.prototype would otherwise be called on this object, body and all.
    const response = await send(address, {
      __proto__: null,
      method: "POST",
      cache: "no-store",
      headers: { __proto__: null, "Content-Type": "application/json" },
      body: body(message),
    });
    return parse(await apply(responseText, response, []));
  };
  const pause = (ms) => new Pending((resolve) => later(resolve, ms));
  // Each batch is dispatched in order before the next is asked for; a listener that throws stops no other.
  const pump = async () => {
    for (;;) {
      let reply;
      try {
        reply = await post({ kind: "events" });
      } catch (error) {
        reply = undefined;
      }
      if (!reply || !reply.ok || !isArray(reply.value)) {
        await pause(1000);
        continue;
      }
      const details = reply.value;
      for (let i = 0; i < details.length; i++) apply(dispatch, window, [new IpcEvent("orvane-ipc", { detail: details[i] })]);
    }
  };
  Object.defineProperty(window, "__ORVANE_IPC__", {
    value: Object.freeze({ post }),
    writable: false,
    configurable: false,
    enumerable: false,
  });
  pump();
})();
)JS";
  return script;
}

}  // namespace orvane::platform::webview
