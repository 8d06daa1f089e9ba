#pragma once
// What one live connection of the market-data service takes, in either face (QUIC, websocket): the symbol
// of its subscribe command, level 1 or level 2, the limit-up/limit-down bands once asked for, and the depth
// its "set_depth" commands ask for.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace orvane::testkit {

struct LiveSubscription {
  std::string symbol;
  bool level1 = false;
  bool luld = false;
  std::int64_t depth = 10;  // the service's depth until the client asks for another

  using Fields = std::vector<std::pair<std::string, std::variant<std::int64_t, double, std::string>>>;

  // From a subscribe command ("subscribe" or "subscribe_l1"); nullopt for any other text.
  static std::optional<LiveSubscription> from_command(std::string_view text) {
    const auto j = nlohmann::json::parse(text, nullptr, false);
    if (!j.is_object()) return std::nullopt;
    const auto action = j.find("action");
    const auto symbol = j.find("symbol");
    if (action == j.end() || !action->is_string() || symbol == j.end() || !symbol->is_string()) return std::nullopt;
    if (*action != "subscribe" && *action != "subscribe_l1") return std::nullopt;
    LiveSubscription sub;
    sub.symbol = symbol->get<std::string>();
    sub.level1 = *action == "subscribe_l1";
    return sub;
  }

  // A later command: "subscribe_luld" and "set_depth" change what the connection takes.
  void follow(std::string_view text) {
    const auto j = nlohmann::json::parse(text, nullptr, false);
    if (!j.is_object()) return;
    const auto action = j.find("action");
    if (action == j.end() || !action->is_string()) return;
    if (*action == "subscribe_luld") luld = true;
    const auto d = j.find("depth");
    if (*action == "set_depth" && d != j.end() && d->is_number_integer()) depth = d->get<std::int64_t>();
  }

  // Depth and snapshot frames go to level 2 alone, and depth only above the depth asked for; bands only
  // once subscribed.
  bool takes(const Fields& fields) const {
    std::string_view kind;
    const std::int64_t* position = nullptr;
    for (const auto& [key, value] : fields) {
      if (key == "type" && std::holds_alternative<std::string>(value)) kind = std::get<std::string>(value);
      if (key == "position") position = std::get_if<std::int64_t>(&value);
    }
    if (kind == "luld") return luld;
    if (kind == "depth" || kind == "snapshot") return !level1 && (position == nullptr || *position < depth);
    return true;
  }
};

}  // namespace orvane::testkit
