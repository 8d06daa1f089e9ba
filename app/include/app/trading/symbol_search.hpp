#pragma once
// search_symbol turns what the user typed into one instrument: from the snapshot when it already holds the
// symbol (no broker call), else from the broker's symbol search, else from its instrument details.
// subscribe_quotes asks the broker to stream quotes. connect_symbol_quotes_job is the market-depth session's
// quote subscription for its one symbol; run it with run_broker_job like every broker call.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/state/broker.hpp"
#include "runtime/result.hpp"
#include "runtime/task.hpp"

namespace orvane::runtime {
class Runtime;
}

namespace orvane::app {

class CommandRegistrar;
struct SharedAppState;

// "ETB" or "HTB" from the first entry (in map order) whose key contains "EASY_TO_BORROW": "ETB" for the value
// exactly "true", "HTB" for any other; nothing without such a key or without the map.
std::optional<std::string> borrow_status_of(const std::optional<std::map<std::string, std::string>>& fields);

// What search_symbol found; an absent symbol or description is the empty text.
struct SymbolFound {
  std::string symbol;
  std::string description;
  std::optional<std::string> borrow_status;
  bool operator==(const SymbolFound&) const = default;
};
// {"borrow_status": …, "description": …, "symbol": …}, keys in ascending order.
nlohmann::json to_json(const SymbolFound& found);

// The blocking jobs: the broker's answer unchanged.
core::BrokerResult<std::vector<core::SymbolMatch>> search_symbol_job(const std::shared_ptr<core::Broker>& broker,
                                                                    std::string_view upper_query);
core::BrokerResult<core::Instrument> instrument_details_job(const std::shared_ptr<core::Broker>& broker,
                                                           std::string_view upper_query);
core::BrokerResult<void> subscribe_quotes_job(const std::shared_ptr<core::Broker>& broker,
                                              const std::vector<std::string>& symbols);
core::BrokerResult<void> connect_symbol_quotes_job(const std::shared_ptr<core::Broker>& broker, std::string symbol);

// Nothing when no step found anything (a failing instrument-details call included); "Not connected" only once
// the snapshot missed; "Task join error: {}".
runtime::Task<runtime::Result<std::optional<SymbolFound>, std::string>> search_symbol(runtime::Runtime& rt,
                                                                                     SharedAppState& state,
                                                                                     std::string query);
// The symbols exactly as given; "Not connected", "Task join error: {}", "Subscribe failed: {}".
runtime::Task<runtime::Result<void, std::string>> subscribe_quotes(runtime::Runtime& rt, SharedAppState& state,
                                                                   std::vector<std::string> symbols);

void register_symbol_search_commands(CommandRegistrar& r);

}  // namespace orvane::app
