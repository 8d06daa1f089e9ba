#include "reply_envelope.hpp"

#include "script_json.hpp"

namespace orvane::platform::webview {

std::string ok_envelope(const nlohmann::ordered_json& value) {
  // Spliced as text: the value keeps the key order it was built with.
  return ok_envelope_text(script_json(value));
}

std::string ok_envelope_text(std::string_view value_json) {
  std::string envelope = "{\"ok\":true,\"value\":";
  envelope += value_json;
  envelope += '}';
  return envelope;
}

std::string error_envelope(std::string_view error) {
  return script_json(nlohmann::ordered_json{{"ok", false}, {"error", error}});
}

std::string answer_envelope(const Answer& answer) {
  return answer ? ok_envelope(answer.value()) : error_envelope(answer.error());
}

}  // namespace orvane::platform::webview
