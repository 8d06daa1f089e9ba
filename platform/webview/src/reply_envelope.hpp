#pragma once
// What a page's post() resolves with, as the JSON text the page script parses: {"ok":true,"value":...} or
// {"ok":false,"error":"..."}.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "webview/application.hpp"

namespace orvane::platform::webview {

std::string ok_envelope(const nlohmann::ordered_json& value);
// `value_json` is JSON text already made safe for a script (see script_json).
std::string ok_envelope_text(std::string_view value_json);
std::string error_envelope(std::string_view error);
std::string answer_envelope(const Answer& answer);

// The answer of a command whose every Reply was dropped unanswered.
inline constexpr std::string_view kNoAnswer = "The command ended without an answer";

}  // namespace orvane::platform::webview
