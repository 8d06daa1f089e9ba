#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace orvane::depthscope {

// The service's websocket URL with the API key as its "api_key" query parameter ("&" when the URL already
// has a query, "?" otherwise); the URL unchanged without a key, an empty key still adds the parameter.
// The key is percent-encoded: the service's keys may hold "&", "#" or "+", which would otherwise end the
// parameter, start a fragment or turn into a blank.
std::string ws_connection_url(std::string_view server_url, const std::optional<std::string>& api_key);

}  // namespace orvane::depthscope
