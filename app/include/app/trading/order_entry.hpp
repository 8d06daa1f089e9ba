#pragma once
// place_order and cancel_order: one broker call each, as one job of the blocking pool. Neither changes the
// snapshot; the order's states come back as broker events.
//
// place_order reads the snapshot first, for two things the broker client may put on the order: the position
// effect "CLOSING" when the order reduces the position in its symbol, and the instrument's id.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/state/app_state.hpp"
#include "core/state/broker.hpp"
#include "core/state/order_request.hpp"
#include "runtime/result.hpp"
#include "runtime/task.hpp"

namespace orvane::runtime {
class Runtime;
}

namespace orvane::app {

class CommandRegistrar;
struct SharedAppState;

// An order as the page sends it; every text and number goes to the broker as received, with the marks below.
using core::OrderRequest;

// What the snapshot adds to an order.
struct OrderMarks {
  std::optional<std::string> position_effect;  // "CLOSING" or nothing
  std::optional<std::string> instrument_id;
  bool operator==(const OrderMarks&) const = default;
};

// The only prices a broker is sent: finite and above 0. A computed price (the bid less an offset on a
// sub-dollar stock) can come out at or below 0, and a broker may read that as a price of its own choosing.
bool price_above_zero(double price);
inline constexpr std::string_view kLimitPriceRefused = "Limit price must be above 0";
inline constexpr std::string_view kStopPriceRefused = "Stop price must be above 0";
// The refusal of an order whose limit price (LIMIT, STOP_LIMIT) or stop price (STOP_MARKET, STOP, STOP_LIMIT) is
// missing ("Limit price required for LIMIT orders", "Stop price required for STOP orders") or not such a price.
// Every broker is spared the guess of what an order without its price means; a price its type does not carry
// never reaches the broker and is not looked at.
std::optional<std::string> refuse_prices(const OrderRequest& order);

// The id of the first instrument whose symbol equals `upper_symbol` exactly (its id may itself be absent).
std::optional<std::string> instrument_id_for(const core::AppState& snapshot, std::string_view upper_symbol);

// Only the first position whose symbol equals `upper_symbol` decides: "CLOSING" for a "SELL" against a long
// position or a "BUY" against a short one, the side compared exactly. No snapshot: no marks.
OrderMarks order_marks(const std::optional<core::AppState>& snapshot, std::string_view upper_symbol,
                       std::string_view side);

// "[order] place_order: symbol=… side=… type=… qty=100 price=Some(150.0) stop=None tif=…", the page's texts
// escaped so that they stay on the one line.
std::string place_order_debug_line(const OrderRequest& order);

// The numbers of that line: a quantity in its shortest plain decimal form (100, 0.5, never an exponent), a
// price as None or Some(…) with at least one fractional digit (150.0), in exponent form (1.5e16, 1e-5) from
// 1e16 up and below 1e-4.
std::string format_quantity(double value);
std::string format_optional_price(std::optional<double> value);

// The blocking jobs: the broker's answer unchanged.
core::BrokerResult<std::string> place_order_job(const std::shared_ptr<core::Broker>& broker, const OrderRequest& order,
                                                const OrderMarks& marks);
core::BrokerResult<std::string> cancel_order_job(const std::shared_ptr<core::Broker>& broker,
                                                 std::string_view account_id, std::string_view order_chain_id);

// The commands: the broker's confirmation text, or "Not connected", "No account ID available" (cancel), a price
// refusal (place), "Task join error: {}", or the CoreError's text. A text holding control characters is refused before
// the broker is asked.
runtime::Task<runtime::Result<std::string, std::string>> place_order(runtime::Runtime& rt, SharedAppState& state,
                                                                    OrderRequest order);
runtime::Task<runtime::Result<std::string, std::string>> cancel_order(runtime::Runtime& rt, SharedAppState& state,
                                                                     std::string order_chain_id);

void register_order_entry_commands(CommandRegistrar& r);

}  // namespace orvane::app
