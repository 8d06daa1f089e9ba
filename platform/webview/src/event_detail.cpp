#include "event_detail.hpp"

#include <cassert>

#include <nlohmann/json.hpp>

#include "script_json.hpp"

namespace orvane::platform::webview {
namespace {

// A parse costs several times what writing the text did (seven times in a debug build), so a debug build checks
// only payloads small enough not to slow its tests; the writers' own tests hold the large ones.
constexpr std::size_t kDebugCheckLimit = 64 * 1024;

// In valid JSON these two can only stand inside a string, where an escape means the same character.
void append_line_separators_escaped(std::string& out, std::string_view json) {
  std::size_t run = 0;
  for (std::size_t i = json.find('\xE2'); i != std::string_view::npos; i = json.find('\xE2', i + 1)) {
    if (i + 2 >= json.size() || json[i + 1] != '\x80') continue;
    if (json[i + 2] != '\xA8' && json[i + 2] != '\xA9') continue;
    out.append(json, run, i - run);
    out += json[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
    run = i + 3;
  }
  out.append(json, run);
}

}  // namespace

std::string event_detail(std::string_view event, std::string_view target, std::string_view payload_json) {
  assert((payload_json.size() > kDebugCheckLimit || nlohmann::json::accept(payload_json)) &&
         "an event payload must be one JSON text");
  std::string detail = script_json(nlohmann::ordered_json{{"event", event}, {"target", target}});
  detail.pop_back();  // the closing brace: the payload goes in as it came
  detail.reserve(detail.size() + payload_json.size() + 16);
  detail += ",\"payload\":";
  append_line_separators_escaped(detail, payload_json);
  detail += '}';
  return detail;
}

}  // namespace orvane::platform::webview
