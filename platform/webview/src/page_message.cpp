#include "page_message.hpp"

#include "channel_key.hpp"
#include "runtime/json/parse_json.hpp"

namespace orvane::platform::webview {

std::string text_field(const nlohmann::json& message, const char* name) {
  const auto it = message.find(name);
  return it != message.end() && it->is_string() ? it->get<std::string>() : std::string();
}

namespace {

// The parser quotes the text it read last, which in a call broken after its key is the key itself; the refusal
// goes into the log and back to the poster, so it says only where and how the text broke.
std::string without_quote(std::string error) {
  if (const auto quote = error.find("; last read: "); quote != std::string::npos) error.erase(quote);
  return error;
}

}  // namespace

runtime::Result<nlohmann::json, std::string> read_keyed_message(std::string_view body, std::string_view key) {
  auto message = runtime::json::parse_json(body);
  if (!message) return runtime::unexpected("refused: the call is not readable: " + without_quote(message.error()));
  if (!carries_channel_key(*message, key)) return runtime::unexpected(std::string("refused: not the application's page"));
  return message;
}

PageMessage read_page_message(nlohmann::json& message) {
  const std::string kind = text_field(message, "kind");
  if (kind == "invoke") {
    const auto cmd = message.find("cmd");
    if (cmd == message.end() || !cmd->is_string()) return BadMessage{"invoke: cmd must be a text"};
    nlohmann::json args = nlohmann::json::object();
    if (const auto given = message.find("args"); given != message.end() && !given->is_null()) {
      args = std::move(*given);
    }
    return InvokeMessage{cmd->get<std::string>(), std::move(args)};
  }
  if (kind == "ready") return ReadyMessage{};
  if (kind == "events") return EventsMessage{};
  if (kind == "window") return WindowMessage{message};
  return BadMessage{"unknown message kind: " + kind};
}

}  // namespace orvane::platform::webview
