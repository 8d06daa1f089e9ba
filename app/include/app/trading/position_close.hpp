#pragma once
// close_position hands one position, by its position code, to the broker's own close operation.
// close_symbol_position closes all or part of the position in one symbol with an ordinary order the other
// way, marked "CLOSING": limit with a price, market without, for a whole number of units.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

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
using core::OrderRequest;
struct OrderMarks;

// The close quantity for a position of `size` units (its absolute quantity): the whole position from a
// fraction of 1 up, otherwise ceil(fraction × size) kept within [1, size]. No rounding before the ceiling,
// so 0.07 × 100 closes 8.
double close_quantity(double size, double fraction);

// The blocking jobs: the broker's answer unchanged.
core::BrokerResult<std::string> close_position_job(const std::shared_ptr<core::Broker>& broker,
                                                   std::string_view position_code, std::string_view symbol);
core::BrokerResult<std::string> close_symbol_position_job(const std::shared_ptr<core::Broker>& broker,
                                                          const OrderRequest& order, const OrderMarks& marks);

// The commands: the broker's confirmation text, or "Not connected", "No position found for {}",
// "Position for {} has zero quantity", "Nothing left to close for {}: …" (the symbol as received),
// "Limit price must be above 0", "Task join error: {}", or the CoreError's text.
//
// A close takes its fraction of what the orders the other way that still work, and the closes in flight, leave
// of the position (ClosesInFlight); it counts as in flight itself from before its broker call, and stays so
// when the call got no answer, since the server may carry it out. close_position, whose broker closes the
// whole position, is refused while anything else takes part of it.
runtime::Task<runtime::Result<std::string, std::string>> close_position(runtime::Runtime& rt, SharedAppState& state,
                                                                        std::string position_code, std::string symbol);
runtime::Task<runtime::Result<std::string, std::string>> close_symbol_position(runtime::Runtime& rt,
                                                                               SharedAppState& state,
                                                                               std::string symbol, double fraction,
                                                                               std::optional<double> price);

void register_position_close_commands(CommandRegistrar& r);

}  // namespace orvane::app
