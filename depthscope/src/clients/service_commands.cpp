#include "depthscope/clients/service_commands.hpp"

#include <nlohmann/json.hpp>

#include "runtime/json/parse_json.hpp"

namespace orvane::depthscope {
namespace {

using Json = nlohmann::ordered_json;

// Texts from outside (a symbol, a key) may hold ill-formed UTF-8: replaced rather than a throw.
std::string line_of(const Json& j) {
  return j.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

// The quoted word anywhere in the line, unless the line is a JSON object whose member of that name is false. A
// line that is not JSON is judged by the word alone; one nested too deep to read might say no, so it does.
bool reply_holds(std::string_view reply, std::string_view word) {
  const std::string quoted = "\"" + std::string(word) + "\"";
  if (reply.find(quoted) == std::string_view::npos) return false;
  const auto j = runtime::json::parse_json(reply);
  if (!j && j.error() == runtime::json::kTooDeep) return false;
  if (j && j->is_object()) {
    const auto it = j->find(std::string(word));
    if (it != j->end() && it->is_boolean() && !it->get<bool>()) return false;
  }
  return true;
}

}  // namespace

std::string auth_line(std::string_view api_key) {
  return line_of(Json{{"action", "auth"}, {"api_key", std::string(api_key)}});
}

std::string subscribe_line(std::string_view symbol, bool level1) {
  return line_of(Json{{"action", level1 ? "subscribe_l1" : "subscribe"}, {"symbol", std::string(symbol)}});
}

std::string subscribe_luld_line(std::string_view symbol) {
  return line_of(Json{{"action", "subscribe_luld"}, {"symbol", std::string(symbol)}});
}

std::string set_depth_line(std::string_view symbol, std::int32_t depth) {
  return line_of(Json{{"action", "set_depth"}, {"symbol", std::string(symbol)}, {"depth", depth}});
}

bool auth_reply_accepted(std::string_view reply) {
  return reply_holds(reply, "ok");
}

bool service_reply_accepted(std::string_view reply) {
  return reply_holds(reply, "connected");
}

}  // namespace orvane::depthscope
