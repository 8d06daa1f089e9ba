#include "app/trading/position_close.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "app/commands/command_registrar.hpp"
#include "app/commands/dispatcher.hpp"
#include "app/state/shared_app_state.hpp"
#include "app/trading/broker_command.hpp"
#include "app/trading/closes_in_flight.hpp"
#include "app/trading/order_entry.hpp"
#include "app/trading/page_text.hpp"
#include "app/trading/symbol_case.hpp"
#include "broker_answer.hpp"

namespace orvane::app {

namespace {

using CloseOutcome = runtime::Result<core::BrokerResult<std::string>, std::string>;

// The refusal of a whole-position close while anything else takes part of the position: the broker's own close
// takes the position as the broker sees it, and what the others take would then turn it round.
std::string whole_close_refused(std::string_view symbol, const CloseRoom& room, bool sell) {
  const std::string start = "Cannot close all of " + std::string(symbol) + " at once while ";
  if (room.on_orders > 0) return start + on_working_orders(room, sell);
  if (room.unanswered > 0 && room.in_flight <= room.unanswered) {
    return start + "an earlier close of it got no answer and may still be carried out; check the positions";
  }
  return start + "earlier closes of it are still being filled";
}

// A close the broker took, or that went out and got no answer (the server may still carry it out), stays in
// flight; any other failure never reached the market.
void keep_if_sent(CloseBooking& booking, const CloseOutcome& closed) {
  if (!closed) return;
  if (*closed) {
    booking.keep();
  } else if (closed->error().unanswered()) {
    booking.keep_unanswered();
  }
}

// The broker tells a request that got no answer as its cause and then what may stand ("…: the order may have
// been placed; check the orders…"). Told while the page shows another account, those words would send the
// trader to that account's lists, so what may stand names the close's own account and symbol.
std::string unanswered_on(const core::CoreError& error, std::string_view symbol, std::string_view account) {
  const std::string& message = std::get<core::CoreError::Http>(error.value).message;
  const auto may_stand = message.rfind(": the ");
  const std::string cause = may_stand == std::string::npos ? message : message.substr(0, may_stand);
  return core::CoreError::unanswered_http(cause + ": the close of " + std::string(symbol) + " on " +
                                          std::string(account) + " may have been carried out; check the positions on " +
                                          std::string(account) + " before closing again")
      .to_string();
}

// The answer of a close booked while the snapshot was on `booked_on`.
runtime::Task<runtime::Result<std::string, std::string>> close_answer(SharedAppState& state, CloseOutcome closed,
                                                                      std::string symbol,
                                                                      std::optional<std::string> booked_on) {
  if (closed && !*closed && closed->error().unanswered() && booked_on) {
    std::optional<std::string> shown;
    {
      auto snapshot = co_await state.trading_state.lock();
      if (snapshot->has_value()) shown = (*snapshot)->current_account_id();
    }
    if (shown != booked_on) co_return runtime::unexpected(unanswered_on(closed->error(), symbol, *booked_on));
  }
  co_return detail::broker_answer(std::move(closed));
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
  // A position the snapshot knows counts as in flight whole; one it does not know is the broker's to find.
  CloseBooking booking;
  std::optional<std::string> booked_on;
  {
    auto snapshot = co_await state.trading_state.lock();
    if (snapshot->has_value()) booked_on = (*snapshot)->current_account_id();
    const std::string upper = upper_case(symbol);
    const core::Position* position = snapshot->has_value() ? position_to_close(**snapshot, upper) : nullptr;
    const double quantity = position != nullptr ? position->quantity.value_or(0.0) : 0.0;
    if (quantity != 0) {
      const auto generation = state.broker.generation();
      const CloseRoom room = state.closes_in_flight.room(**snapshot, generation, upper, quantity);
      if (room.left <= 0) co_return runtime::unexpected(nothing_left_to_close(symbol, room, quantity > 0));
      if (room.left < std::fabs(quantity)) {
        co_return runtime::unexpected(whole_close_refused(symbol, room, quantity > 0));
      }
      booking = CloseBooking(state.closes_in_flight,
                             state.closes_in_flight.book(**snapshot, generation, upper, quantity, std::fabs(quantity)));
    }
  }
  auto broker = co_await take_broker(state);
  if (!broker) co_return runtime::unexpected(std::move(broker).error());

  auto job = [broker = std::move(*broker), position_code = std::move(position_code), symbol] {
    return close_position_job(broker, position_code, symbol);
  };
  auto closed = co_await run_broker_job(rt, std::move(job));
  keep_if_sent(booking, closed);
  co_return co_await close_answer(state, std::move(closed), std::move(symbol), std::move(booked_on));
}

runtime::Task<runtime::Result<std::string, std::string>> close_symbol_position(runtime::Runtime& rt,
                                                                              SharedAppState& state,
                                                                              std::string symbol, double fraction,
                                                                              std::optional<double> price) {
  if (auto refused = refuse_control_characters({{"symbol", symbol}}); !refused) {
    co_return runtime::unexpected(std::move(refused).error());
  }
  if (price && !price_above_zero(*price)) co_return runtime::unexpected(std::string(kLimitPriceRefused));
  const std::string upper = upper_case(symbol);

  double quantity = 0;
  double size = 0;
  CloseBooking booking;
  std::optional<std::string> booked_on;
  {
    auto snapshot = co_await state.trading_state.lock();
    if (!snapshot->has_value()) co_return runtime::unexpected(std::string(kNotConnected));
    booked_on = (*snapshot)->current_account_id();
    const core::Position* position = position_to_close(**snapshot, upper);
    if (position == nullptr) co_return runtime::unexpected("No position found for " + symbol);
    quantity = position->quantity.value_or(0.0);
    if (quantity == 0) co_return runtime::unexpected("Position for " + symbol + " has zero quantity");
    // Earlier closes that the positions do not show yet have sold (or bought) their part already, and the
    // orders the other way that still work will: this one closes its fraction of what they leave, and never
    // more, so the position cannot turn round.
    const auto generation = state.broker.generation();
    const CloseRoom room = state.closes_in_flight.room(**snapshot, generation, upper, quantity);
    if (room.left <= 0) co_return runtime::unexpected(nothing_left_to_close(symbol, room, quantity > 0));
    size = close_quantity(room.left, fraction);
    booking = CloseBooking(state.closes_in_flight,
                           state.closes_in_flight.book(**snapshot, generation, upper, quantity, size));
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
  order.quantity = size;
  order.price = price;
  order.tif = "DAY";
  // The position that sized the close is this account's: the broker sends it there, or not at all.
  order.account_id = booked_on;

  auto job = [broker = std::move(*broker), order = std::move(order), marks = std::move(marks)] {
    return close_symbol_position_job(broker, order, marks);
  };
  auto closed = co_await run_broker_job(rt, std::move(job));
  keep_if_sent(booking, closed);
  co_return co_await close_answer(state, std::move(closed), std::move(symbol), std::move(booked_on));
}

void register_position_close_commands(CommandRegistrar& r) {
  r.task("close_position", Keys{"positionCode", "symbol"}, close_position);
  r.task("close_symbol_position", Keys{"symbol", "fraction", "price"}, close_symbol_position);
}

}  // namespace orvane::app
