/*
 * Makes the channel key from the system's random source and compares a message's key with it.
 */
#include "channel_key.hpp"

#include <random>

#include <fmt/format.h>

namespace orvane::platform::webview {

std::string random_channel_key() {
  std::random_device device;
  std::string key;
  // Zero padding keeps the length at 32 characters: a draw of 0x1f adds "0000001f".
  for (int i = 0; i < 4; ++i) key += fmt::format("{:08x}", device());
  return key;
}

bool carries_channel_key(const nlohmann::json& message, std::string_view key) {
  if (!message.is_object()) return false;
  const auto it = message.find("key");
  return it != message.end() && it->is_string() && it->get_ref<const std::string&>() == key;
}

}  // namespace orvane::platform::webview
