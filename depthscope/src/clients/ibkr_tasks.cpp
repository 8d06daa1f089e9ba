#include "ibkr_tasks.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <limits>
#include <thread>
#include <utility>
#include <variant>

#include "depthscope/book_reset.hpp"
#include "depthscope/clients/ibkr_records.hpp"
#include "log_target.hpp"

namespace orvane::depthscope::detail {

namespace {

namespace tws = net::tws;

constexpr std::chrono::seconds kRetryWait{2};
constexpr std::int32_t kRtVolumeTick = 48;

std::shared_ptr<spdlog::logger> ibkr_log() { return log_target("depthscope::ibkr"); }

// The gateway's warnings and farm news (2100..2199) next to real errors on the same message.
bool is_warning(const tws::Notice& n) { return n.code >= 2100 && n.code <= 2199; }

std::string error_text(const tws::Notice& n) { return fmt::format("TWS error {}: {}", n.code, n.message); }

struct StreamLines {
  const char* active;
  const char* failed;
  const char* ended;
  const char* stop;
};

enum class Item { Next, EndTask };

// Subscribes, reads until the stream ends, and subscribes again 2 s later, for as long as `receiver_gone`
// says someone still reads. Items are handled one at a time: while a send waits for room nothing more is
// read, and the TWS client keeps what arrives meanwhile.
template <class Request, class Handle, class Gone>
void subscription_loop(const std::string& symbol, const StreamLines& lines, Request request, Handle handle,
                       Gone receiver_gone, TradeSource* trade_source = nullptr) {
  const auto log = ibkr_log();
  for (;;) {
    {
      // Raised before the request goes out: a print answered meanwhile must not become a second copy of
      // a trade that tick-by-tick delivers.
      if (trade_source) trade_source->tick_by_tick_active = true;
      struct Inactive {
        TradeSource* source;
        ~Inactive() {
          if (source) source->tick_by_tick_active = false;
        }
      } inactive{trade_source};
      tws::TwsResult<tws::Subscription> sub = request();
      if (!sub) {
        log->warn(fmt::runtime(lines.failed), symbol, sub.error().text);
      } else {
        log->info(fmt::runtime(lines.active), symbol);
        while (auto message = sub->recv()) {
          if (handle(*message) == Item::EndTask) return;
        }
        log->warn(fmt::runtime(lines.ended), symbol);
      }
    }
    if (receiver_gone()) {
      log->debug(fmt::runtime(lines.stop), symbol);
      return;
    }
    std::this_thread::sleep_for(kRetryWait);
  }
}

void market_depth_task(tws::Contract contract, std::string symbol, TwsClientRef client, std::uint32_t rows,
                       Sender<DepthUpdate> depth_tx) {
  static constexpr StreamLines kLines{
      "Market depth subscription active for {}",
      "Failed to subscribe to market depth for {}: {}, retrying in 2s...",
      "Market depth stream ended for {}, re-subscribing in 2s...",
      "Depth receiver dropped for {}, stopping retry loop",
  };
  const auto log = ibkr_log();
  const auto wire_rows = static_cast<std::int32_t>(
      std::min<std::uint32_t>(rows, static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())));
  auto request = [&] {
    auto sub = client->market_depth(contract, wire_rows, true);
    // A new subscription's rows start a new book: the old rows would linger where the new subscription
    // never writes. No reader is no reason to stop here; the first row tells.
    if (sub) (void)depth_tx.blocking_send(book_reset());
    return sub;
  };
  auto handle = [&](tws::Message& m) {
    if (auto* row = std::get_if<tws::DepthRow>(&m)) {
      if (!depth_tx.blocking_send(depth_update_from(*row))) {
        log->debug("Depth receiver dropped for {}", symbol);
        return Item::EndTask;
      }
    } else if (auto* n = std::get_if<tws::Notice>(&m)) {
      if (is_warning(*n)) {
        log->warn("Depth notice for {}: {}", symbol, n->message);
      } else {
        log->warn("Depth error for {}: {}", symbol, error_text(*n));
      }
    }
    return Item::Next;
  };
  subscription_loop(symbol, kLines, request, handle, [&] { return depth_tx.is_closed(); });
}

void trade_ticks_task(tws::Contract contract, std::string symbol, TwsClientRef client, Sender<TradeTick> trade_tx,
                      std::shared_ptr<TradeSource> source) {
  static constexpr StreamLines kLines{
      "Trade tick subscription active for {}",
      "Failed to subscribe to trades for {}: {}, retrying in 2s...",
      "Trade tick stream ended for {}, re-subscribing in 2s...",
      "Trade receiver dropped for {}, stopping retry loop",
  };
  const auto log = ibkr_log();
  auto request = [&] { return client->tick_by_tick(contract, "AllLast", 0, false); };
  auto handle = [&](tws::Message& m) {
    if (auto* trade = std::get_if<tws::TickByTick>(&m)) {
      constexpr std::int32_t kLast = 1;
      constexpr std::int32_t kAllLast = 2;
      if (trade->tick_type != kLast && trade->tick_type != kAllLast) return Item::Next;
      if (!trade_tx.blocking_send(trade_tick_from(*trade))) {
        log->debug("Trade receiver dropped for {}", symbol);
        return Item::EndTask;
      }
    } else if (auto* n = std::get_if<tws::Notice>(&m)) {
      const auto text = error_text(*n);
      if (is_warning(*n)) {
        log->warn("Trade tick error for {}: {}", symbol, text);
        return Item::Next;
      }
      // An error on the request is its refusal (not supported, too many tick-by-tick requests, no
      // permission): no trade will follow, and RT Volume's prints, held back while tick-by-tick was
      // expected, must take over time and sales.
      if (text.find("10189") == std::string::npos) log->warn("Trade tick error for {}: {}", symbol, text);
      // In force before it is announced: a print RT Volume reads right after the line must not be dropped.
      source->tick_by_tick_active = false;
      log->warn("Tick-by-tick not supported for {} — using RT Volume fallback for T&S", symbol);
      return Item::EndTask;
    }
    return Item::Next;
  };
  subscription_loop(symbol, kLines, request, handle, [&] { return trade_tx.is_closed(); }, source.get());
}

void rt_volume_task(tws::Contract contract, std::string symbol, TwsClientRef client, Sender<RtVolume> volume_tx,
                    Sender<TradeTick> trade_tx, std::shared_ptr<TradeSource> source) {
  static constexpr StreamLines kLines{
      "RT Volume subscription active for {}",
      "Failed to subscribe to RT Volume for {}: {}, retrying in 2s...",
      "RT Volume stream ended for {}, re-subscribing in 2s...",
      "RtVolume receiver dropped for {}, stopping retry loop",
  };
  const auto log = ibkr_log();
  auto request = [&] { return client->market_data(contract, "233", false, false); };
  auto handle = [&](tws::Message& m) {
    if (auto* size = std::get_if<tws::TickSize>(&m)) {
      if (auto volume = volume_from(*size); volume && !volume_tx.blocking_send(*volume)) {
        log->debug("Volume receiver dropped for {}", symbol);
        return Item::EndTask;
      }
    } else if (auto* text = std::get_if<tws::TickString>(&m)) {
      if (text->tick_type != kRtVolumeTick) return Item::Next;
      auto print = parse_rt_volume(text->value);
      if (!print) return Item::Next;
      if (!volume_tx.blocking_send(print->volume)) {
        log->debug("RtVolume receiver dropped for {}", symbol);
        return Item::EndTask;
      }
      // Time and sales may have gone while the volume is still read: that is no reason to stop.
      if (!source->tick_by_tick_active) (void)trade_tx.blocking_send(std::move(print->trade));
    } else if (auto* n = std::get_if<tws::Notice>(&m)) {
      log->warn("RT Volume tick error for {}: {}", symbol, error_text(*n));
    }
    return Item::Next;
  };
  subscription_loop(symbol, kLines, request, handle, [&] { return volume_tx.is_closed(); });
}

// Detached: nothing waits for a subscription task or stops it; it ends with its reader.
template <class F>
void spawn_detached(runtime::Runtime& rt, F job) {
  (void)rt.spawn_blocking(std::move(job));
}

}  // namespace

std::optional<ContractInfo> fetch_contract_info(const std::string& symbol, const TwsClientRef& client) {
  const auto log = ibkr_log();
  auto sub = client->contract_details(tws::stock_contract(symbol));
  if (!sub) {
    log->warn("Failed to fetch contract details for {}: {}", symbol, sub.error().text);
    return std::nullopt;
  }
  std::optional<ContractInfo> first;
  bool complete = false;
  while (auto m = sub->recv()) {
    if (auto* details = std::get_if<tws::ContractDetails>(&*m)) {
      if (!first) first = ContractInfo{details->long_name, details->industry, details->category};
    } else if (std::holds_alternative<tws::ContractDetailsEnd>(*m)) {
      complete = true;
      break;
    } else if (auto* n = std::get_if<tws::Notice>(&*m); n && !is_warning(*n)) {
      // The gateway answers a lookup it cannot serve with an error and no end marker.
      log->warn("Failed to fetch contract details for {}: {}", symbol, error_text(*n));
      return std::nullopt;
    }
  }
  if (!complete) {
    const auto why = sub->end_error().value_or(tws::TwsError{"the answer ended without its end marker"});
    log->warn("Failed to fetch contract details for {}: {}", symbol, why.text);
    return std::nullopt;
  }
  if (!first) {
    log->warn("No contract details found for {}", symbol);
    return std::nullopt;
  }
  log->info("{}: {} | {} / {}", symbol, first->long_name, first->industry, first->category);
  return first;
}

TradeChannel subscribe_trade_ticks(runtime::Runtime& rt, const TwsClientRef& client, const std::string& symbol) {
  auto [tx, rx] = runtime::bounded_channel<TradeTick>(kTradeCapacity);
  auto source = std::make_shared<TradeSource>();
  ibkr_log()->info("Subscribing to tick-by-tick trades for {}", symbol);
  spawn_detached(rt, [contract = tws::stock_contract(symbol), symbol, client, tx = tx, source]() mutable {
    trade_ticks_task(std::move(contract), std::move(symbol), std::move(client), std::move(tx), std::move(source));
  });
  return TradeChannel{std::move(rx), std::move(tx), std::move(source)};
}

Receiver<RtVolume> subscribe_rt_volume(runtime::Runtime& rt, const TwsClientRef& client, const std::string& symbol,
                                       Sender<TradeTick> trade_tx, std::shared_ptr<TradeSource> source) {
  auto [tx, rx] = runtime::bounded_channel<RtVolume>(kRtVolumeCapacity);
  ibkr_log()->info("Subscribing to RT Volume for {}", symbol);
  spawn_detached(rt, [contract = tws::stock_contract(symbol), symbol, client, tx = std::move(tx),
                      trade_tx = std::move(trade_tx), source = std::move(source)]() mutable {
    rt_volume_task(std::move(contract), std::move(symbol), std::move(client), std::move(tx), std::move(trade_tx),
                   std::move(source));
  });
  return std::move(rx);
}

}  // namespace orvane::depthscope::detail

namespace orvane::depthscope {

Receiver<DepthUpdate> subscribe_market_depth(runtime::Runtime& rt, const TwsClientRef& client,
                                             const std::string& symbol, std::uint32_t rows) {
  auto [tx, rx] = runtime::bounded_channel<DepthUpdate>(kDepthCapacity);
  detail::ibkr_log()->info("Subscribing to market depth for {} ({} rows, smart_depth=true)", symbol, rows);
  detail::spawn_detached(rt, [contract = net::tws::stock_contract(symbol), symbol, client, rows,
                              tx = std::move(tx)]() mutable {
    detail::market_depth_task(std::move(contract), std::move(symbol), std::move(client), rows, std::move(tx));
  });
  return std::move(rx);
}

}  // namespace orvane::depthscope
