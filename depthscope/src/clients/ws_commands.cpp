#include "ws_commands.hpp"

#include <nlohmann/json.hpp>

namespace orvane::depthscope {
namespace {

// nlohmann::json keeps object keys sorted, which is the order the service's websocket face reads.
using Json = nlohmann::json;

// A symbol from outside may hold ill-formed UTF-8: replaced rather than a throw.
std::string text_of(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace

std::string ws_subscribe_text(std::string_view symbol, bool level1) {
  return text_of(Json{{"action", level1 ? "subscribe_l1" : "subscribe"}, {"symbol", std::string(symbol)}});
}

std::string ws_subscribe_luld_text(std::string_view symbol) {
  return text_of(Json{{"action", "subscribe_luld"}, {"symbol", std::string(symbol)}});
}

std::string ws_set_depth_text(std::string_view symbol, std::int32_t depth) {
  return text_of(Json{{"action", "set_depth"}, {"depth", depth}, {"symbol", std::string(symbol)}});
}

std::string ws_pong_text() { return text_of(Json{{"action", "pong"}}); }

}  // namespace orvane::depthscope
