#include "event_detail.hpp"

#include <cassert>

#include <nlohmann/json.hpp>

#include "script_json.hpp"

namespace orvane::platform::webview {
namespace {

// A parse costs several times what writing the text did (seven times in a debug build), so a debug build checks
// only payloads small enough not to slow its tests; the writers' own tests hold the large ones.
constexpr std::size_t kDebugCheckLimit = 64 * 1024;

// In valid JSON these two can only stand inside a string, where an escape means the same character. Payloads
// rarely hold one, so the text is rebuilt only from the first one on.
void escape_line_separators(std::string& json) {
  const auto is_separator = [&](std::size_t i) {
    return i + 2 < json.size() && json[i + 1] == '\x80' && (json[i + 2] == '\xA8' || json[i + 2] == '\xA9');
  };
  std::size_t i = json.find('\xE2');
  while (i != std::string::npos && !is_separator(i)) i = json.find('\xE2', i + 1);
  if (i == std::string::npos) return;
  std::string out(json, 0, i);
  std::size_t run = i;
  for (; i != std::string::npos; i = json.find('\xE2', i + 1)) {
    if (!is_separator(i)) continue;
    out.append(json, run, i - run);
    out += json[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
    run = i + 3;
  }
  out.append(json, run);
  json = std::move(out);
}

}  // namespace

std::string event_detail(std::string_view event, std::string_view target, std::string payload_json) {
  assert((payload_json.size() > kDebugCheckLimit || nlohmann::json::accept(payload_json)) &&
         "an event payload must be one JSON text");
  std::string head = script_json(nlohmann::ordered_json{{"event", event}, {"target", target}});
  head.back() = ',';  // its closing brace: the payload follows as it came
  head += "\"payload\":";
  escape_line_separators(payload_json);
  // In the payload's own buffer: a second buffer as large costs the sender fresh pages on every snapshot.
  payload_json.insert(0, head);
  payload_json += '}';
  return payload_json;
}

}  // namespace orvane::platform::webview
