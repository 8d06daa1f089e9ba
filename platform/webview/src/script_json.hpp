#pragma once
#include <string>

#include <nlohmann/json.hpp>

namespace orvane::platform::webview {

// JSON text that is safe to put into a script: ASCII only, since U+2028 and invalid UTF-8 would otherwise bite.
template <class Json>
std::string script_json(const Json& value) {
  return value.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

}  // namespace orvane::platform::webview
