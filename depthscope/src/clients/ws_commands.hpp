#pragma once
// The service's commands as the websocket carries them: one text message each, compact JSON with the
// keys in ascending byte order and no line end (the QUIC command lines keep their own key order).
#include <cstdint>
#include <string>
#include <string_view>

namespace orvane::depthscope {

std::string ws_subscribe_text(std::string_view symbol, bool level1);
std::string ws_subscribe_luld_text(std::string_view symbol);
std::string ws_set_depth_text(std::string_view symbol, std::int32_t depth);
// The answer to the service's {"type":"Ping"} text.
std::string ws_pong_text();

}  // namespace orvane::depthscope
