#include "ibkr/snapshot_fetches.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <map>
#include <unordered_map>

#include <fmt/format.h>

#include "ibkr/mapping.hpp"

namespace orvane::ibkr {

namespace {

using net::tws::Message;
using net::tws::Subscription;

// The next answer, or why there is none: the connection's end, or TWS's silence past the limit. nullopt
// together with an empty text means the answer ended normally.
struct Next {
  std::optional<Message> message;
  std::optional<FetchError> cut_short;
};

Next next_answer(Subscription& sub, std::chrono::milliseconds limit) {
  if (auto m = sub.recv_for(limit)) return {std::move(m), {}};
  if (auto why = sub.end_error()) {
    return {std::nullopt, FetchError{FetchError::Kind::CutShort, "lost connection to TWS/Gateway: " + why->text}};
  }
  if (!sub.ended()) {
    return {std::nullopt, FetchError{FetchError::Kind::TimedOut,
                                     fmt::format("no answer from TWS/Gateway within {} ms", limit.count())}};
  }
  return {};
}

// A request that could not be sent: refused when the connection still stands (a text it cannot carry),
// cut short when the connection is gone.
runtime::Unexpected<FetchError> not_sent(const net::tws::TwsClient& client, net::tws::TwsError error) {
  return runtime::unexpected(FetchError{client.connected() ? FetchError::Kind::Refused : FetchError::Kind::CutShort,
                                        std::move(error.text)});
}

// The whole text as a decimal number, as TWS writes summary values ("1000.50", "-3.2E-4").
std::optional<double> summary_number(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  double v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc{} || p != text.data() + text.size()) return std::nullopt;
  return v;
}

}  // namespace

FetchResult<std::vector<core::Position>> ibkr_fetch_positions(net::tws::TwsClient& client, std::string_view account,
                                                              std::chrono::milliseconds limit) {
  auto sub = client.positions();
  if (!sub) {
    std::fprintf(stderr, "[ibkr] failed to fetch positions: %s\n", sub.error().text.c_str());
    return not_sent(client, std::move(sub.error()));
  }
  std::vector<core::Position> out;
  for (;;) {
    auto next = next_answer(*sub, limit);
    if (next.cut_short) return runtime::unexpected(std::move(*next.cut_short));
    if (!next.message) break;
    auto* row = std::get_if<net::tws::PositionRow>(&*next.message);
    if (!row || row->account != account || row->position == 0) continue;
    const auto con_id = std::to_string(row->contract.con_id);
    core::Position p;
    p.uid = row->account + "-" + con_id;
    p.accountId = row->account;
    p.positionKey = core::PositionKey{con_id, row->contract.symbol};
    p.quantity = row->position;
    p.cost = std::fabs(row->position) * row->avg_cost;
    p.costBasis = row->avg_cost;
    p.symbol = row->contract.symbol;
    out.push_back(std::move(p));
  }
  return out;
}

FetchResult<std::vector<core::Order>> ibkr_fetch_open_orders(net::tws::TwsClient& client,
                                                             std::chrono::milliseconds limit) {
  auto sub = client.all_open_orders();
  if (!sub) {
    std::fprintf(stderr, "[ibkr] failed to fetch open orders: %s\n", sub.error().text.c_str());
    return not_sent(client, std::move(sub.error()));
  }
  // By order key: every client's orders come here, and two clients may use one order id.
  std::unordered_map<std::string, net::tws::OrderStatus> statuses;
  std::vector<core::Order> out;
  std::optional<FetchError> refused;
  for (;;) {
    auto next = next_answer(*sub, limit);
    if (next.cut_short) return runtime::unexpected(std::move(*next.cut_short));
    if (!next.message) break;
    if (auto* n = std::get_if<net::tws::Notice>(&*next.message)) {
      // An error TWS reported while it listed: the listing may leave out orders that still work, so it counts
      // for nothing. It is read to its end all the same, so that none of it is taken for the next listing's.
      if (!refused)
        refused = FetchError{FetchError::Kind::Refused, fmt::format("TWS error {}: {}", n->code, n->message)};
    } else if (auto* st = std::get_if<net::tws::OrderStatus>(&*next.message)) {
      statuses.insert_or_assign(ibkr_order_key(*st), *st);
    } else if (auto* open = std::get_if<net::tws::OpenOrder>(&*next.message)) {
      // A status that comes after its open order is no longer used here: TWS sends the order first as a
      // rule, so the record's own state text stands.
      auto it = statuses.find(ibkr_order_key(*open));
      out.push_back(ibkr_order_to_order(*open, it == statuses.end() ? std::nullopt
                                                                    : std::optional<net::tws::OrderStatus>(it->second)));
    }
  }
  if (refused) return runtime::unexpected(std::move(*refused));
  return out;
}

std::vector<core::Order> ibkr_orders_of_account(std::vector<core::Order> orders, std::string_view account) {
  std::erase_if(orders,
                [&](const core::Order& o) { return o.account && !o.account->empty() && *o.account != account; });
  return orders;
}

FetchResult<std::optional<core::AccountMetrics>> ibkr_account_summary(net::tws::TwsClient& client,
                                                                      std::string_view account,
                                                                      std::chrono::milliseconds limit) {
  auto sub = client.account_summary("All", kAccountSummaryTags);
  if (!sub) return not_sent(client, std::move(sub.error()));
  std::map<std::string, double, std::less<>> values;
  for (;;) {
    auto next = next_answer(*sub, limit);
    if (next.cut_short) return runtime::unexpected(std::move(*next.cut_short));
    if (!next.message) break;
    // TWS answers a summary request it will not serve (too many open, a bad group) with an error on its id and
    // nothing more; 2100..2199 are warnings.
    if (auto* n = std::get_if<net::tws::Notice>(&*next.message); n && (n->code < 2100 || n->code > 2199)) {
      return runtime::unexpected(
          FetchError{FetchError::Kind::Refused, fmt::format("TWS error {}: {}", n->code, n->message)});
    }
    auto* row = std::get_if<net::tws::AccountSummaryRow>(&*next.message);
    if (!row || row->account != account) continue;
    // Ledger rows come once per currency; the last one wins.
    if (auto v = summary_number(row->value)) values.insert_or_assign(row->tag, *v);
  }
  if (values.empty()) return std::optional<core::AccountMetrics>{};
  auto get = [&](std::string_view tag) -> std::optional<double> {
    auto it = values.find(tag);
    return it == values.end() ? std::nullopt : std::optional<double>(it->second);
  };
  core::AccountMetrics m;
  m.availableFunds = get("AvailableFunds");
  m.openPl = get("UnrealizedPnL");
  m.equity = get("EquityWithLoanValue");
  m.initialMargin = get("InitMarginReq");
  m.maintenanceMargin = get("MaintMarginReq");
  m.netLiquidation = get("NetLiquidation");
  m.cashWithoutLoan = get("TotalCashValue");
  m.stockBuyingPower = get("BuyingPower");
  m.dayClosedPl = get("RealizedPnL");
  return std::optional<core::AccountMetrics>(m);
}

}  // namespace orvane::ibkr
