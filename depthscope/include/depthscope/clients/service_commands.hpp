#pragma once
// The market-data service's command lines: compact JSON objects, keys in a fixed order, each ended by a
// line feed. The websocket client sends the same objects without the line feed.
#include <cstdint>
#include <string>
#include <string_view>

namespace orvane::depthscope {

std::string auth_line(std::string_view api_key);
std::string subscribe_line(std::string_view symbol, bool level1);
std::string subscribe_luld_line(std::string_view symbol);
std::string set_depth_line(std::string_view symbol, std::int32_t depth);

// The service's answer to the authorisation line. A reply that holds the JSON string "ok" anywhere is
// taken, as the service's replies rely on, except a JSON object whose "ok" member is false: that one
// says no, even though it holds the quoted word.
bool auth_reply_accepted(std::string_view reply);

// The tunnel server's answer to a service request, by the same rule with the word "connected": a JSON
// object whose "connected" member is false is a refusal ({"connected":false,"error":"gateway down"}).
bool service_reply_accepted(std::string_view reply);

// The depth the service sends until a connection asks for another.
inline constexpr std::int32_t kServiceDefaultDepth = 10;

}  // namespace orvane::depthscope
