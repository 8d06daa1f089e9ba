#pragma once
// The command channel's key: made once per run and known only to the page script put into our top frames, so
// the shell can tell our page's messages from anything else that reached a view.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace orvane::platform::webview {

// 128 random bits as hex.
std::string random_channel_key();

// True when `message` is an object whose "key" is the text `key`.
bool carries_channel_key(const nlohmann::json& message, std::string_view key);

}  // namespace orvane::platform::webview
