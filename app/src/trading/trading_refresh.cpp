#include "app/trading/trading_refresh.hpp"

#include <date/date.h>
#include <date/tz.h>
#include <fmt/format.h>

#include <exception>
#include <utility>

#include "app/commands/command_registrar.hpp"
#include "app/commands/dispatcher.hpp"
#include "app/state/shared_app_state.hpp"
#include "app/trading/broker_command.hpp"
#include "app/trading/order_logger.hpp"
#include "core/state/broker.hpp"
#include "core/state/debug_log.hpp"
#include "core/state/front_end_events.hpp"
#include "new_york_zone.hpp"
#include "runtime/runtime.hpp"

namespace orvane::app {

namespace {

constexpr std::int64_t kNoMidnightFallbackMs = 64'800'000;  // 18 hours

OrderHistoryRange day_range(std::chrono::system_clock::time_point now, const date::time_zone* zone) {
  const auto end = date::floor<std::chrono::milliseconds>(now);
  OrderHistoryRange range{0, end.time_since_epoch().count()};
  range.from_ms = range.to_ms - kNoMidnightFallbackMs;
  if (zone == nullptr) return range;
  try {
    const auto midnight = date::floor<date::days>(zone->to_local(end));
    const auto info = zone->get_info(midnight);
    if (info.result == date::local_info::nonexistent) return range;
    // Unique, or the earlier of two: `first` is the offset in force before the clocks went back.
    const auto start = date::sys_time<std::chrono::seconds>(midnight.time_since_epoch()) - info.first.offset;
    range.from_ms = date::floor<std::chrono::milliseconds>(start).time_since_epoch().count();
  } catch (const std::exception&) {
  }
  return range;
}

runtime::Task<void> refresh_current_connection(runtime::Runtime& rt, SharedAppState& state, core::EventSink& sink) {
  return refresh_trading_state(rt, state, sink);
}

}  // namespace

OrderHistoryRange order_history_range(std::chrono::system_clock::time_point now) {
  return day_range(now, detail::new_york_zone());
}

OrderHistoryRange order_history_range(std::chrono::system_clock::time_point now, std::string_view zone_name) {
  const date::time_zone* zone = nullptr;
  try {
    zone = date::locate_zone(std::string(zone_name));
  } catch (const std::exception&) {
  }
  return day_range(now, zone);
}

RefreshLists refresh_job(const std::shared_ptr<core::Broker>& broker) {
  RefreshLists lists;
  lists.account = broker->current_account_id();
  // The orders first: an order that ends between the two reads (a fill) is then in the positions read after it,
  // whereas positions read before it would still hold what it took once the listing has ended it.
  if (auto orders = broker->get_orders()) {
    lists.orders = std::move(*orders);
  } else {
    core::write_stderr_line("[refresh] get_orders failed: " + orders.error().to_string());
  }
  if (auto positions = broker->get_positions()) {
    lists.positions = std::move(*positions);
  } else {
    core::write_stderr_line("[refresh] get_positions failed: " + positions.error().to_string());
  }
  if (broker->current_account_id() != lists.account) {
    core::write_stderr_line("[refresh] the account changed while its lists were read; they are left to the stream");
    lists.positions.reset();
    lists.orders.reset();
  }
  const auto range = order_history_range(std::chrono::system_clock::now());
  if (auto history = broker->request_order_history(range.from_ms, range.to_ms); !history) {
    core::write_stderr_line("[refresh] request_order_history failed: " + history.error().to_string());
  }
  return lists;
}

runtime::Task<void> refresh_trading_state(runtime::Runtime& rt, SharedAppState& state, core::EventSink& sink,
                                          ConnectionGeneration generation) {
  std::shared_ptr<core::Broker> broker = state.broker.broker_of(generation);
  if (!broker) co_return;

  // Taken before the broker is asked: whatever the stream applies while the lists are read and the history is
  // awaited is newer than the copies, and the snapshot keeps it (see list_marks.hpp).
  core::ListMark read_at = 0;
  {
    auto snapshot = co_await state.trading_state.lock();
    if (*snapshot) read_at = (*snapshot)->list_marks.now();
  }

  // Before anything is read: order states the stream folds in while the lists are read may be newer than the
  // positions read.
  const ClosesInFlight::Mark read_from = state.closes_in_flight.mark();
  auto job = [broker = std::move(broker)] { return refresh_job(broker); };
  auto joined = co_await rt.spawn_blocking(std::move(job)).join();
  if (!joined) {
    core::write_stderr_line("[refresh] task join error: " + joined.error().message);
    co_return;
  }
  RefreshLists lists = std::move(*joined);

  {
    // Checked under the snapshot's lock: a connect begins its generation before it replaces the snapshot, so
    // the lists of a connection that has gone meanwhile never reach the next one's snapshot or order log. The
    // account is read under the same lock, so the lists go under the account the snapshot is on as they land.
    auto snapshot = co_await state.trading_state.lock();
    if (*snapshot && state.broker.is_current(generation)) {
      const std::string account_id = (*snapshot)->current_account_id().value_or(std::string());
      if (lists.account && *lists.account != account_id) {
        core::write_stderr_line(fmt::format("[refresh] lists of account {} dropped: the snapshot is on account {}",
                                            *lists.account, account_id));
      } else {
        bool positions_listed = false;
        if (lists.positions) {
          core::BrokerEvent::Positions positions{account_id, std::move(*lists.positions), read_at};
          positions_listed = (*snapshot)->apply_event(std::move(positions));
        }
        if (lists.orders) {
          core::BrokerEvent::Orders orders{account_id, std::move(*lists.orders), false, read_at};
          // The list as laid, with the newer words it kept, is what the order log hears: a copy older than what
          // the stream logged never replaces it there either.
          if ((*snapshot)->apply_event(std::move(orders))) {
            (void)state.broker.log_orders(generation, account_id, (*snapshot)->orders);
          }
        }
        if (positions_listed) {
          state.closes_in_flight.positions_listed(**snapshot, generation, read_from);
        } else {
          state.closes_in_flight.follow(**snapshot, generation);
        }
      }
    }
  }
  std::optional<core::AppState> copy;
  {
    auto snapshot = co_await state.trading_state.lock();
    if (*snapshot && state.broker.is_current(generation)) copy = (*snapshot)->clone();
  }
  if (copy) (void)core::emit_state_update(sink, *copy);
}

runtime::Task<void> refresh_trading_state(runtime::Runtime& rt, SharedAppState& state, core::EventSink& sink) {
  return refresh_trading_state(rt, state, sink, state.broker.generation());
}

runtime::Task<nlohmann::ordered_json> get_trading_state(SharedAppState& state) {
  const bool connected = state.broker.broker_connected();
  const bool connecting = state.broker.connect_running();
  std::optional<core::AppState> copy;
  {
    auto snapshot = co_await state.trading_state.lock();
    copy = *snapshot;
  }
  nlohmann::ordered_json answer = nlohmann::ordered_json::object();
  std::optional<std::string> account;
  if (copy) account = copy->current_account_id();
  answer["account"] = account ? nlohmann::ordered_json(*account) : nlohmann::ordered_json(nullptr);
  answer["connected"] = connected;
  // A page that starts while a connect runs (a reload during a slow login) waits for it rather than connect again.
  if (connecting) answer["connecting"] = true;
  // The value form lists its keys in ascending order, as the front end's "state-update" readers expect.
  answer["state"] = copy ? nlohmann::ordered_json(copy->to_value()) : nlohmann::ordered_json(nullptr);
  co_return answer;
}

void register_trading_refresh_commands(CommandRegistrar& r) {
  r.task("refresh", refresh_current_connection);
  r.task("get_trading_state", get_trading_state);
}

}  // namespace orvane::app
