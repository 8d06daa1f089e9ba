#pragma once
// The kinds of message a page posts to the shell, read from a message that already passed the key check.
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "runtime/result.hpp"

namespace orvane::platform::webview {

// {kind: "invoke", cmd, args}: args is always an object (a missing or null args is an empty one).
struct InvokeMessage {
  std::string command;
  nlohmann::json args;
};
// {kind: "ready"}: the page listens now.
struct ReadyMessage {};
// {kind: "events"}: the page waits for its next batch of events; the answer is that batch.
struct EventsMessage {};
// {kind: "window", op, ...}: the whole message, read by the window operation.
struct WindowMessage {
  const nlohmann::json& message;
};
// Anything else; `error` is the answer the page gets.
struct BadMessage {
  std::string error;
};
using PageMessage = std::variant<InvokeMessage, ReadyMessage, EventsMessage, WindowMessage, BadMessage>;

// A call's body as the page script posts it: the JSON text of one object that carries the channel's key. Text
// that is not JSON, nests deeper than any call (runtime::json::kMaxDepth), or lacks the key is refused here,
// before anything walks the value; the error is the answer the poster gets.
runtime::Result<nlohmann::json, std::string> read_keyed_message(std::string_view body, std::string_view key);

// The kind of a keyed message. An invoke's args are moved out of `message`, not copied: they go on to the
// command as they came. A window message refers to `message`, which must outlive it.
PageMessage read_page_message(nlohmann::json& message);

// A text field of the message, or "" when it is missing or of another type. nlohmann's value() would throw on a
// field of another type, and a page's message must never take the loop down.
std::string text_field(const nlohmann::json& message, const char* name);

}  // namespace orvane::platform::webview
