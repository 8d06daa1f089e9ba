// AppState::apply_event: how each broker event changes the snapshot, and its "[state]" trace lines.
#include <fmt/format.h>

#include <algorithm>

#include "core/state/app_state.hpp"
#include "core/state/debug_log.hpp"
#include "debug_forms.hpp"

namespace orvane::core {
namespace {

using detail::debug_quoted;
using detail::optional_float;
using detail::optional_text;

// The trace lines are built only when the gate is on: a PriceUpdate must stay a hash look-up and a few
// stores when nobody reads them.
template <class Make>
void trace(Make&& make) {
  // Make runs at once or not at all, and its lambdas read the event by reference. A trace must
  // therefore stand before the line that moves the fields it prints.
  if (is_debug_enabled()) write_stderr_line(make());
}

std::optional<std::string> id_of(const std::optional<Account>& account) {
  if (!account) return std::nullopt;
  return account->id;
}

// An absent field means "no news", not "cleared", so the stored value stays.
template <class T>
void replace_if_present(std::optional<T>& stored, std::optional<T>& update) {
  if (update) stored = std::move(update);
}

// Changes the state for one event. The result is true when members the front end sees were
// written, and false when the event was dropped, buffered or touched only bookkeeping. Handlers
// take the event by mutable reference and move its contents into the state.
class Applier {
 public:
  explicit Applier(AppState& s) : s_(s) {}

  bool operator()(BrokerEvent::Accounts& e) {
    // Both ids are copied before current_account is overwritten below; two absent accounts compare
    // equal and count as no change.
    const auto old_id = id_of(s_.current_account);
    const auto new_id = id_of(e.current_account);
    trace([&] {
      return fmt::format("[state] ACCOUNTS: old_current={} new_current={} available={}", optional_text(old_id),
                         optional_text(new_id), e.accounts.size());
    });
    // A list that names the same current account keeps metrics, positions and orders. Any other id
    // clears the lists and takes the metrics last cached for it, or none.
    if (old_id != new_id) {
      s_.metrics = cached_metrics(new_id);
      s_.positions.clear();
      s_.orders.clear();
      trace([&] { return fmt::format("[state] Account changed — metrics_cached={}", s_.metrics.has_value()); });
    }
    s_.current_account = std::move(e.current_account);
    s_.accounts = std::move(e.accounts);
    if (s_.current_account) {
      const std::string id = s_.current_account->id;
      // Positions reported before any account was current wait under their account's id.
      // Extracting removes them, so they are applied once, and this has to follow the clear above
      // or they would be lost.
      if (auto held = s_.buffered_positions.extract(id)) {
        // Buffered positions were stored as they came; instruments that arrived in the meantime
        // can now supply the missing symbols.
        fill_symbols(held.mapped());
        trace([&] {
          return fmt::format("[state] Applying {} buffered positions for account {}", held.mapped().size(), id);
        });
        s_.positions = std::move(held.mapped());
      }
      if (auto held = s_.buffered_orders.extract(id)) {
        trace([&] {
          return fmt::format("[state] Applying {} buffered orders for account {}", held.mapped().size(), id);
        });
        s_.orders = std::move(held.mapped());
      }
    }
    return true;
  }

  // Switches only to an account in the known list; an unknown id leaves the state untouched.
  bool operator()(BrokerEvent::AccountSwitched& e) {
    trace([&] {
      return fmt::format("[state] ACCOUNT_SWITCHED: old={} new={}", optional_text(id_of(s_.current_account)),
                         e.account_id);
    });
    const auto listed =
        std::find_if(s_.accounts.begin(), s_.accounts.end(), [&](const Account& a) { return a.id == e.account_id; });
    if (listed == s_.accounts.end()) {
      trace(
          [&] { return fmt::format("[state] ACCOUNT_SWITCHED: account {} not found in accounts list", e.account_id); });
      return false;
    }
    // Must be worked out before the next line overwrites current_account, otherwise it would
    // always be true and the old account's lists would stay.
    const bool same = s_.current_account && s_.current_account->id == e.account_id;
    s_.current_account = *listed;
    s_.metrics = cached_metrics(e.account_id);
    if (!same) {
      s_.positions.clear();
      s_.orders.clear();
    }
    trace([&] {
      return fmt::format("[state] Switched to account {}, same={}, metrics_cached={}", e.account_id, same,
                         s_.metrics.has_value());
    });
    return true;
  }

  // Metrics of other accounts are cached but not shown, so that a later switch has them at hand.
  // While no account is current, any metrics are shown.
  bool operator()(BrokerEvent::AccountMetrics& e) {
    const bool matches = s_.matches_current_account(e.account_id);
    trace([&] {
      return fmt::format("[state] ACCOUNT_METRICS accountId={} current={} matches={}", debug_quoted(e.account_id),
                         optional_text(id_of(s_.current_account)), matches);
    });
    // Copies the metrics, because they are moved into the state further down. Metrics without an
    // account id have no key to be cached under.
    if (!e.account_id.empty()) s_.metrics_cache.insert_or_assign(e.account_id, e.metrics);
    if (!matches) return false;
    trace([&] {
      return fmt::format("[state] Metrics values: equity={} bp={} openPl={} dayRpl={}",
                         optional_float(e.metrics.equity), optional_float(e.metrics.stockBuyingPower),
                         optional_float(e.metrics.openPl), optional_float(e.metrics.dayClosedPl));
    });
    s_.metrics = std::move(e.metrics);
    return true;
  }

  // With no current account, orders that name an account are buffered under it, and orders that
  // name none go straight to the visible list. With one, only its own orders are taken; those of
  // another account or with an empty id are dropped.
  bool operator()(BrokerEvent::Orders& e) {
    // The subscript creates an empty list on first use, so a changed_only event has something to
    // merge into. The result is false whatever take_orders says, since the buffer is not visible.
    if (!s_.current_account && !e.account_id.empty()) {
      (void)take_orders(s_.buffered_orders[e.account_id], e);
      return false;
    }
    if (!s_.matches_current_account(e.account_id)) return false;
    return take_orders(s_.orders, e);
  }

  // Lays the account's orders into `held`. A copy read at an earlier mark gives way to a whole list applied
  // since, entirely. Of the orders reported alone since, the laid list keeps those the copy does not name, and
  // those that ended: an order's end is never undone by a copy read before it, nor replaced by an end the copy
  // inferred (a listing that no longer names it). Otherwise the copy's word on an order stands: a report on its
  // way while the copy was read says no more.
  bool take_orders(std::vector<Order>& held, BrokerEvent::Orders& e) {
    auto& marks = s_.list_marks;
    const std::string& account = e.account_id;
    if (e.read_at) {
      const ListMark read_at = *e.read_at;
      // Dropping the copy leaves the marks alone, so it does not count as a newer list itself.
      if (marks.orders_newer_than(account, read_at)) {
        trace([&] {
          return fmt::format("[state] ORDERS of {} read at {} dropped: a newer list was applied", account, read_at);
        });
        return false;
      }
      // A partial copy loses just the orders that ended after it was read: if it says A is open
      // but A's end was reported since, A is removed and the copy's other orders are still merged.
      if (e.changed_only) {
        std::erase_if(e.orders, [&](const Order& o) {
          if (!marks.order_newer_than(account, o.orderId, read_at)) return false;
          const auto same =
              std::find_if(held.begin(), held.end(), [&](const Order& h) { return h.orderId == o.orderId; });
          return same != held.end() && same->finalStatus == true;
        });
      } else {
        // Say A ended, B changed and C appeared since the read, and the copy lists A and B as
        // open. The result holds A as ended, B as the copy has it, and C appended. A held order
        // not reported since and absent from the copy disappears when the list is replaced below.
        for (const auto& order : held) {
          if (!marks.order_newer_than(account, order.orderId, read_at)) continue;
          auto same = std::find_if(e.orders.begin(), e.orders.end(),
                                   [&](const Order& copy) { return copy.orderId == order.orderId; });
          if (same == e.orders.end()) {
            e.orders.push_back(order);
          } else if (order.finalStatus == true) {
            *same = order;
          }
        }
      }
    }
    // A partial list marks its orders one by one, a whole list marks the account. The marks are
    // set before the merge because merging moves the orders whose ids are read here.
    if (e.changed_only) {
      for (const auto& order : e.orders) marks.order_applied(account, order.orderId);
      merge_orders(held, e.orders);
    } else {
      marks.orders_applied(account);
      held = std::move(e.orders);
    }
    return true;
  }

  // An order without an id is always appended: two absent ids would compare equal, and one such
  // order would overwrite another. A known order keeps its place in the list.
  static void merge_orders(std::vector<Order>& into, std::vector<Order>& changed) {
    for (auto& order : changed) {
      auto same = order.orderId ? std::find_if(into.begin(), into.end(),
                                               [&](const Order& held) { return held.orderId == order.orderId; })
                                : into.end();
      if (same != into.end()) {
        *same = std::move(order);
      } else {
        into.push_back(std::move(order));
      }
    }
  }

  // A position list always replaces the former one whole. The age check comes before the
  // buffering, so an older copy cannot overwrite a newer buffered list either.
  bool operator()(BrokerEvent::Positions& e) {
    if (e.read_at && s_.list_marks.positions_newer_than(e.account_id, *e.read_at)) {
      trace([&] {
        return fmt::format("[state] POSITIONS of {} read at {} dropped: a newer list was applied", e.account_id,
                           *e.read_at);
      });
      return false;
    }
    if (!s_.current_account && !e.account_id.empty()) {
      // The mark is set first because the next line moves the account id away.
      s_.list_marks.positions_applied(e.account_id);
      s_.buffered_positions.insert_or_assign(std::move(e.account_id), std::move(e.positions));
      return false;
    }
    if (!s_.matches_current_account(e.account_id)) return false;
    s_.list_marks.positions_applied(e.account_id);
    fill_symbols(e.positions);
    s_.positions = std::move(e.positions);
    return true;
  }

  // An instrument is replaced whole, unlike a quote, so fields absent from the new one are gone.
  // It keeps its place in the list; a new symbol goes to the end.
  bool operator()(BrokerEvent::Instrument& e) {
    for (auto& instrument : e.instruments) {
      trace([&] {
        return fmt::format("[state] INSTRUMENT sym={} additionalFields={}", optional_text(instrument.symbol),
                           detail::optional_map(instrument.additionalFields));
      });
      auto same = std::find_if(s_.instruments.begin(), s_.instruments.end(),
                               [&](const Instrument& held) { return held.symbol == instrument.symbol; });
      if (same != s_.instruments.end()) {
        *same = std::move(instrument);
      } else {
        s_.instruments.push_back(std::move(instrument));
      }
    }
    return true;
  }

  // Quotes arrive in parts and are merged: with bid 10 and ask 11 stored, an update carrying only
  // bid 10.1 leaves 10.1 and 11.
  bool operator()(BrokerEvent::PriceUpdate& e) {
    auto& q = e.quote;
    trace([&] {
      return fmt::format("[state] PRICE_UPDATE symbol={} bid={} ask={} last={}", q.symbol, optional_float(q.bid),
                         optional_float(q.ask), optional_float(q.last));
    });
    // One look-up either finds the quote or creates an empty one; the symbol is written just on
    // creation, as it equals the key from then on.
    auto [it, inserted] = s_.prices.try_emplace(q.symbol);
    PriceQuote& stored = it->second;
    if (inserted) stored.symbol = q.symbol;
    replace_if_present(stored.bid, q.bid);
    replace_if_present(stored.ask, q.ask);
    replace_if_present(stored.last, q.last);
    replace_if_present(stored.timestamp, q.timestamp);
    replace_if_present(stored.volume, q.volume);
    return true;
  }

  // The destinations are not among the members the front end sees, hence false.
  bool operator()(BrokerEvent::ShortLocateDestinations& e) {
    trace([&] { return fmt::format("[state] SHORT_LOCATE_DESTINATIONS: {}", detail::text_list(e.destinations)); });
    s_.short_locate_destinations = std::move(e.destinations);
    return false;
  }

  // Requests are told apart by id, so a status change replaces the earlier request in place.
  bool operator()(BrokerEvent::ShortLocateUpdate& e) {
    auto& r = e.request;
    trace([&] {
      return fmt::format("[state] SHORT_LOCATE_UPDATE: id={} symbol={} status={}", r.id, r.symbol,
                         to_log_name(r.status));
    });
    auto same = std::find_if(s_.short_locate_requests.begin(), s_.short_locate_requests.end(),
                             [&](const ShortLocateRequest& held) { return held.id == r.id; });
    if (same != s_.short_locate_requests.end()) {
      *same = std::move(r);
    } else {
      s_.short_locate_requests.push_back(std::move(r));
    }
    return true;
  }

  // One rejection can mark several orders; the result is false when none matched.
  bool operator()(BrokerEvent::OrderRejection& e) {
    trace([&] {
      return fmt::format("[state] ORDER_REJECTION: code={} symbol={} reason={}", e.code, e.symbol, e.reason);
    });
    bool marked = false;
    for (auto& order : s_.orders) {
      // The code may be either of the order's two identifiers. The emptiness tests keep a missing
      // code or symbol from matching orders whose own is empty.
      const bool by_code = !e.code.empty() && (order.orderCode == e.code || order.orderId == e.code);
      // A symbol alone is a weak match, so it counts only for orders already REJECTED: a working
      // order in the same symbol gets no reason.
      const bool by_symbol = !e.symbol.empty() && order.instrument == e.symbol && order.status == "REJECTED";
      if (by_code || by_symbol) {
        order.rejectReason = e.reason;
        marked = true;
      }
    }
    return marked;
  }

  // Nothing of these is kept in the state, but std::visit needs an overload for each kind of
  // event.
  bool operator()(BrokerEvent::MarketDepth&) { return false; }
  bool operator()(BrokerEvent::Trade&) { return false; }
  bool operator()(BrokerEvent::Tick&) { return false; }

  bool operator()(BrokerEvent::DefaultRoutes& e) {
    trace([&] { return fmt::format("[state] DEFAULT_ROUTES: {}", detail::text_map(e.routes)); });
    s_.default_routes = std::move(e.routes);
    return false;
  }

  // The settings are replaced as a whole, and has_default_order_route answers from the new set at
  // once. The trace gives just the number of keys.
  bool operator()(BrokerEvent::UserSettings& e) {
    trace([&] { return fmt::format("[state] USER_SETTINGS: {} keys", e.settings.size()); });
    s_.user_settings = std::move(e.settings);
    return false;
  }

 private:
  // Gives no metrics for an account that has none cached, so the former account's figures do not
  // linger after a change.
  std::optional<AccountMetrics> cached_metrics(const std::optional<std::string>& id) const {
    if (!id) return std::nullopt;
    auto found = s_.metrics_cache.find(*id);
    if (found == s_.metrics_cache.end()) return std::nullopt;
    return found->second;
  }

  // A position without symbol takes the symbol of the first instrument whose id equals its key's
  // instrumentId, when that instrument has one.
  void fill_symbols(std::vector<Position>& positions) const {
    // Symbols already present are left alone, and positions without an instrument id are skipped
    // before the linear search.
    for (auto& p : positions) {
      if (p.symbol || !p.positionKey || !p.positionKey->instrumentId) continue;
      const auto& wanted = *p.positionKey->instrumentId;
      auto match = std::find_if(s_.instruments.begin(), s_.instruments.end(),
                                [&](const Instrument& i) { return i.id && *i.id == wanted; });
      if (match != s_.instruments.end() && match->symbol) p.symbol = match->symbol;
    }
  }

  AppState& s_;
};

}  // namespace

// The event is taken by value, so the handlers can empty it without touching the caller's copy.
bool AppState::apply_event(BrokerEvent event) {
  return std::visit(Applier(*this), event.kind);
}

}  // namespace orvane::core
