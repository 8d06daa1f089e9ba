#pragma once
// Reading a request target's query as a server does: "/path?a=1&b=x%20y".
#include <optional>
#include <string>
#include <string_view>

namespace orvane::testkit::kit {

// The first value of parameter `name`, percent-decoded ('+' stays '+', as RFC 3986 has it); nullopt when the
// target has no such parameter. A parameter without "=" has the empty value.
std::optional<std::string> query_value(std::string_view target, std::string_view name);

// %XX sequences decoded; a '%' not followed by two hex digits is kept as it is.
std::string percent_decoded(std::string_view text);

}  // namespace orvane::testkit::kit
