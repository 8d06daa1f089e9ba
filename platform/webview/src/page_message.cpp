#include "page_message.hpp"

namespace orvane::platform::webview {

std::string text_field(const nlohmann::json& message, const char* name) {
  const auto it = message.find(name);
  return it != message.end() && it->is_string() ? it->get<std::string>() : std::string();
}

PageMessage read_page_message(const nlohmann::json& message) {
  const std::string kind = text_field(message, "kind");
  if (kind == "invoke") {
    const auto cmd = message.find("cmd");
    if (cmd == message.end() || !cmd->is_string()) return BadMessage{"invoke: cmd must be a text"};
    nlohmann::json args = message.contains("args") ? message["args"] : nlohmann::json::object();
    if (args.is_null()) args = nlohmann::json::object();
    return InvokeMessage{cmd->get<std::string>(), std::move(args)};
  }
  if (kind == "ready") return ReadyMessage{};
  if (kind == "events") return EventsMessage{};
  if (kind == "window") return WindowMessage{message};
  return BadMessage{"unknown message kind: " + kind};
}

}  // namespace orvane::platform::webview
