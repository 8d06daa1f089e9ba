/*
 * Carries the page's order commands to the broker. place_order logs the request, reads the
 * position marks and account from the trading state, takes the broker, checks texts and prices,
 * and then hands the call to a broker job. cancel_order does the same with less: it checks the id,
 * takes the broker and reads the account. Both hold the trading-state lock only while copying what
 * they need, and a refusal returns before any job is started.
 */
#include "app/trading/order_entry.hpp"

#include <fmt/format.h>

#include <cmath>
#include <utility>

#include "app/commands/command_registrar.hpp"
#include "app/commands/dispatcher.hpp"
#include "app/state/shared_app_state.hpp"
#include "app/trading/broker_command.hpp"
#include "app/trading/page_text.hpp"
#include "app/trading/symbol_case.hpp"
#include "broker_answer.hpp"
#include "core/state/debug_log.hpp"
#include "runtime/text/shortest_float.hpp"

namespace orvane::app {

namespace {

runtime::Task<runtime::Result<std::string, std::string>> place_order_command(
    runtime::Runtime& rt, SharedAppState& state, std::string symbol, std::string side, std::string order_type,
    double quantity, std::optional<double> price, std::optional<double> stop_price, std::string tif) {
  // Filled by position: several neighbours share a type, so swapping price and stop_price, for
  // example, would still compile.
  OrderRequest order{std::move(symbol), std::move(side), std::move(order_type), quantity, price,
                     stop_price,        std::move(tif)};
  return place_order(rt, state, std::move(order));
}

}  // namespace

std::string format_quantity(double value) {
  return runtime::text::shortest(value, runtime::text::FloatForm::Plain);
}

// Keeps a missing price apart from a price of zero in the log.
std::string format_optional_price(std::optional<double> value) {
  if (!value) return "None";
  return "Some(" + runtime::text::shortest(*value, runtime::text::FloatForm::Debug) + ")";
}

// The texts are escaped because place_order writes this line before refuse_control_characters has
// looked at them.
std::string place_order_debug_line(const OrderRequest& order) {
  return "[order] place_order: symbol=" + escape_log_text(order.symbol) + " side=" + escape_log_text(order.side) +
         " type=" + escape_log_text(order.order_type) + " qty=" + format_quantity(order.quantity) +
         " price=" + format_optional_price(order.price) + " stop=" + format_optional_price(order.stop_price) +
         " tif=" + escape_log_text(order.tif);
}

bool price_above_zero(double price) {
  // Infinity would pass the comparison alone, so finiteness is tested too; NaN fails both tests.
  return std::isfinite(price) && price > 0;
}

namespace {

// What each order type carries, and the name its refusals give it: the bar's STP goes out as STOP_MARKET, which
// the trader knows as a stop order. A type not listed here carries no price of its own and goes out as sent.
struct PricedType {
  std::string_view type;
  std::string_view named;
  bool limit;
  bool stop;
};
constexpr PricedType kPricedTypes[] = {
    {"LIMIT", "LIMIT", true, false},
    {"STOP_LIMIT", "STOP_LIMIT", true, true},
    {"STOP_MARKET", "STOP", false, true},
    {"STOP", "STOP", false, true},
};

// A price the type needs, or a refusal: missing (a page's NaN or infinity arrives as null), or not above 0.
std::optional<std::string> refuse_price(std::string_view which, std::string_view named, std::string_view refused,
                                        std::optional<double> price) {
  if (!price) return fmt::format("{} price required for {} orders", which, named);
  if (!price_above_zero(*price)) return std::string(refused);
  return std::nullopt;
}

}  // namespace

// An empty result means nothing is refused, which is also the answer for a type outside the table.
// The limit price is checked before the stop price: a STOP_LIMIT order without either gets "Limit
// price required for STOP_LIMIT orders". A STOP_MARKET order without a stop price gets "Stop price
// required for STOP orders".
std::optional<std::string> refuse_prices(const OrderRequest& order) {
  for (const auto& priced : kPricedTypes) {
    if (priced.type != order.order_type) continue;
    if (priced.limit) {
      // Returns only on a refusal, so that a STOP_LIMIT order with a good limit price still has
      // its stop price checked below.
      if (auto refused = refuse_price("Limit", priced.named, kLimitPriceRefused, order.price)) return refused;
    }
    if (priced.stop) return refuse_price("Stop", priced.named, kStopPriceRefused, order.stop_price);
    return std::nullopt;
  }
  return std::nullopt;
}

// The comparison is exact, so the caller must pass the symbol in upper case already. Instruments
// without a symbol are skipped, and the first match ends the search.
std::optional<std::string> instrument_id_for(const core::AppState& snapshot, std::string_view upper_symbol) {
  for (const auto& instrument : snapshot.instruments) {
    if (instrument.symbol && *instrument.symbol == upper_symbol) return instrument.id;
  }
  return std::nullopt;
}

// Without a snapshot the marks keep their defaults, and the order can still go out unmarked.
OrderMarks order_marks(const std::optional<core::AppState>& snapshot, std::string_view upper_symbol,
                       std::string_view side) {
  OrderMarks marks;
  if (!snapshot) return marks;
  marks.instrument_id = instrument_id_for(*snapshot, upper_symbol);
  for (const auto& position : snapshot->positions) {
    if (!position.symbol || *position.symbol != upper_symbol) continue;
    if (position.quantity) {
      const double q = *position.quantity;
      // Closing means trading against the position: with 100 held, SELL is marked and BUY is not;
      // with -100 held it is the other way round. A quantity of 0 marks neither. The side must
      // match in exact case.
      if ((q > 0 && side == "SELL") || (q < 0 && side == "BUY")) marks.position_effect = "CLOSING";
    }
    // Only the first position with this symbol counts, even if it has no quantity.
    break;
  }
  return marks;
}

core::BrokerResult<std::string> place_order_job(const std::shared_ptr<core::Broker>& broker, const OrderRequest& order,
                                                const OrderMarks& marks) {
  // The marks go onto a copy and replace whatever the request held in these two fields.
  OrderRequest marked = order;
  marked.position_effect = marks.position_effect;
  marked.instrument_id = marks.instrument_id;
  return broker->place_order(marked);
}

core::BrokerResult<std::string> cancel_order_job(const std::shared_ptr<core::Broker>& broker,
                                                 std::string_view account_id, std::string_view order_chain_id) {
  return broker->cancel_order(account_id, order_chain_id);
}

runtime::Task<runtime::Result<std::string, std::string>> place_order(runtime::Runtime& rt, SharedAppState& state,
                                                                    OrderRequest order) {
  // Written before any check, so that a refused order still leaves its trace.
  core::debug_log(place_order_debug_line(order));

  // Declared outside the block so that the marks outlive the lock, which is released before the
  // broker is awaited.
  OrderMarks marks;
  {
    auto snapshot = co_await state.trading_state.lock();
    // Only the lookup uses the upper-case symbol; the order itself keeps the spelling it came
    // with.
    marks = order_marks(*snapshot, upper_case(order.symbol), order.side);
    // The position and the page the order was made from are this account's: it goes out for it or not at all.
    if (*snapshot) order.account_id = (*snapshot)->current_account_id();
  }

  // The broker comes first: without one, every order is answered "Not connected", whatever it holds.
  auto broker = co_await take_broker(state);
  if (!broker) co_return runtime::unexpected(std::move(broker).error());
  if (auto refused = refuse_control_characters({{"symbol", order.symbol},
                                                {"side", order.side},
                                                {"orderType", order.order_type},
                                                {"tif", order.tif}});
      !refused) {
    co_return runtime::unexpected(std::move(refused).error());
  }
  // Here a value means a refusal, the reverse of the check above, where a missing value does.
  if (auto refused = refuse_prices(order)) co_return runtime::unexpected(std::move(*refused));

  // The job owns its broker pointer, order and marks, so it does not refer back to this
  // coroutine's variables. order and marks are moved from here on and must not be read again
  // below.
  auto job = [broker = std::move(*broker), order = std::move(order), marks = std::move(marks)] {
    return place_order_job(broker, order, marks);
  };
  auto placed = co_await run_broker_job(rt, std::move(job));
  co_return detail::broker_answer(std::move(placed));
}

runtime::Task<runtime::Result<std::string, std::string>> cancel_order(runtime::Runtime& rt, SharedAppState& state,
                                                                     std::string order_chain_id) {
  // Unlike in place_order, a bad text is refused here even when there is no broker.
  if (auto refused = refuse_control_characters({{"orderChainId", order_chain_id}}); !refused) {
    co_return runtime::unexpected(std::move(refused).error());
  }

  // The broker comes first: with neither a broker nor an account the answer is "Not connected".
  auto broker = co_await take_broker(state);
  if (!broker) co_return runtime::unexpected(std::move(broker).error());

  // Copied out under the lock for use after it; stays empty when there is no snapshot.
  std::optional<std::string> account_id;
  {
    auto snapshot = co_await state.trading_state.lock();
    if (snapshot->has_value()) account_id = (*snapshot)->current_account_id();
  }
  if (!account_id) co_return runtime::unexpected(std::string("No account ID available"));

  auto job = [broker = std::move(*broker), account_id = std::move(*account_id),
              order_chain_id = std::move(order_chain_id)] {
    return cancel_order_job(broker, account_id, order_chain_id);
  };
  auto cancelled = co_await run_broker_job(rt, std::move(job));
  co_return detail::broker_answer(std::move(cancelled));
}

void register_order_entry_commands(CommandRegistrar& r) {
  // The keys stand in the same order as the parameters of place_order_command after rt and state;
  // change both together.
  r.task("place_order", Keys{"symbol", "side", "orderType", "quantity", "price", "stopPrice", "tif"},
         place_order_command);
  r.task("cancel_order", Keys{"orderChainId"}, cancel_order);
}

}  // namespace orvane::app
