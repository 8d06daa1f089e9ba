#include "app/trading/position_close.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "app/commands/command_registrar.hpp"
#include "app/commands/dispatcher.hpp"
#include "app/state/shared_app_state.hpp"
#include "app/trading/broker_command.hpp"
#include "app/trading/order_entry.hpp"
#include "app/trading/page_text.hpp"
#include "app/trading/symbol_case.hpp"
#include "broker_answer.hpp"

namespace orvane::app {

namespace {

// The first position whose symbol, or else whose position code, equals the upper-cased symbol.
const core::Position* position_to_close(const core::AppState& snapshot, std::string_view upper_symbol) {
  for (const auto& position : snapshot.positions) {
    if (position.symbol && *position.symbol == upper_symbol) return &position;
    if (position.positionKey && position.positionKey->positionCode &&
        *position.positionKey->positionCode == upper_symbol) {
      return &position;
    }
  }
  return nullptr;
}

}  // namespace

double close_quantity(double size, double fraction) {
  if (fraction >= 1.0) return size;
  return std::min(std::max(std::ceil(fraction * size), 1.0), size);
}

core::BrokerResult<std::string> close_position_job(const std::shared_ptr<core::Broker>& broker,
                                                   std::string_view position_code, std::string_view symbol) {
  return broker->close_position(position_code, symbol);
}

core::BrokerResult<std::string> close_symbol_position_job(const std::shared_ptr<core::Broker>& broker,
                                                          const OrderRequest& order, const OrderMarks& marks) {
  return place_order_job(broker, order, marks);
}

runtime::Task<runtime::Result<std::string, std::string>> close_position(runtime::Runtime& rt, SharedAppState& state,
                                                                       std::string position_code, std::string symbol) {
  if (auto refused = refuse_control_characters({{"positionCode", position_code}, {"symbol", symbol}}); !refused) {
    co_return runtime::unexpected(std::move(refused).error());
  }
  auto broker = co_await take_broker(state);
  if (!broker) co_return runtime::unexpected(std::move(broker).error());

  auto job = [broker = std::move(*broker), position_code = std::move(position_code), symbol = std::move(symbol)] {
    return close_position_job(broker, position_code, symbol);
  };
  auto closed = co_await run_broker_job(rt, std::move(job));
  co_return detail::broker_answer(std::move(closed));
}

runtime::Task<runtime::Result<std::string, std::string>> close_symbol_position(runtime::Runtime& rt,
                                                                              SharedAppState& state,
                                                                              std::string symbol, double fraction,
                                                                              std::optional<double> price) {
  if (auto refused = refuse_control_characters({{"symbol", symbol}}); !refused) {
    co_return runtime::unexpected(std::move(refused).error());
  }
  const std::string upper = upper_case(symbol);

  double quantity = 0;
  {
    auto snapshot = co_await state.trading_state.lock();
    if (!snapshot->has_value()) co_return runtime::unexpected(std::string(kNotConnected));
    const core::Position* position = position_to_close(**snapshot, upper);
    if (position == nullptr) co_return runtime::unexpected("No position found for " + symbol);
    quantity = position->quantity.value_or(0.0);
    if (quantity == 0) co_return runtime::unexpected("Position for " + symbol + " has zero quantity");
  }

  auto broker = co_await take_broker(state);
  if (!broker) co_return runtime::unexpected(std::move(broker).error());

  OrderMarks marks;
  marks.position_effect = "CLOSING";
  {
    // A second look: the instrument may have arrived since, and the close quantity stays that of the first.
    auto snapshot = co_await state.trading_state.lock();
    if (snapshot->has_value()) marks.instrument_id = instrument_id_for(**snapshot, upper);
  }

  OrderRequest order;
  order.symbol = upper;
  order.side = quantity > 0 ? "SELL" : "BUY";
  order.order_type = price ? "LIMIT" : "MARKET";
  order.quantity = close_quantity(std::fabs(quantity), fraction);
  order.price = price;
  order.tif = "DAY";

  auto job = [broker = std::move(*broker), order = std::move(order), marks = std::move(marks)] {
    return close_symbol_position_job(broker, order, marks);
  };
  auto closed = co_await run_broker_job(rt, std::move(job));
  co_return detail::broker_answer(std::move(closed));
}

void register_position_close_commands(CommandRegistrar& r) {
  r.task("close_position", Keys{"positionCode", "symbol"}, close_position);
  r.task("close_symbol_position", Keys{"symbol", "fraction", "price"}, close_symbol_position);
}

}  // namespace orvane::app
