// DxMessage::into_events: one overload per message kind, in the order of the variant.
#include <fmt/format.h>

#include "dxtrade/dx_message.hpp"
#include "dxtrade/ws_message_decoding.hpp"
#include "ws_debug_lines.hpp"

namespace orvane::dxtrade {
namespace {

using core::BrokerEvent;
using Events = std::vector<BrokerEvent>;

// Moves the text fields out of the wire record, so the record is spent afterwards.
core::Account account_of(DxTradeAccount& wire) {
  return core::Account{
      .id = account_text(wire.id),
      .accountCode = std::move(wire.accountCode),
      .paperMoney = wire.paperMoney,
      .cashType = std::move(wire.cashType),
      .tradeAssetTypes = std::move(wire.tradeAssetTypes),
      .currency = std::move(wire.currency),
  };
}

// Takes over the exchange codes from the wire level; the order of the exchanges stays as the
// server sent it.
core::DepthLevel level_of(LadderLevelWire& wire) {
  core::DepthLevel level{.price = wire.price, .size = wire.size};
  level.exchanges.reserve(wire.marketMakerTOs.size());
  for (LadderExchangeWire& e : wire.marketMakerTOs) {
    level.exchanges.push_back(core::ExchangeSize{std::move(e.exchangeCode), e.size});
  }
  return level;
}

std::vector<core::DepthLevel> side_of(std::vector<LadderLevelWire>& wires) {
  std::vector<core::DepthLevel> levels;
  levels.reserve(wires.size());
  for (LadderLevelWire& w : wires) levels.push_back(level_of(w));
  return levels;
}

// Shared by quote, trade and summary messages: one PriceUpdate per entry, in the order received,
// and no events for an empty list.
Events price_updates(std::vector<core::PriceQuote>& quotes) {
  Events out;
  out.reserve(quotes.size());
  for (core::PriceQuote& q : quotes) out.emplace_back(BrokerEvent::PriceUpdate{std::move(q)});
  return out;
}

// Wraps a single event. Building the vector with emplace_back lets the event be moved in, where an
// initializer list would copy it.
template <class Event>
Events one(Event&& event) {
  Events out;
  out.emplace_back(std::forward<Event>(event));
  return out;
}

// The visitor behind into_events. std::visit needs a matching overload for each alternative of the
// variant, so a new message kind has to be handled here before the code compiles. The overloads
// take non-const references because they move the contents out of the message.
struct ToEvents {
  Events operator()(DxMessage::Accounts& m) {
    BrokerEvent::Accounts e;
    e.accounts.reserve(m.body.availableAccounts.size());
    for (DxTradeAccount& a : m.body.availableAccounts) e.accounts.push_back(account_of(a));
    // If the message names no current account, the field stays empty, and CurrentAccount::follow
    // takes that as having no account at all.
    if (m.body.currentAccount) e.current_account = account_of(*m.body.currentAccount);
    return one(std::move(e));
  }
  Events operator()(DxMessage::AccountSwitched& m) { return one(BrokerEvent::AccountSwitched{std::move(m.account_id)}); }
  Events operator()(DxMessage::AccountMetrics& m) {
    return one(BrokerEvent::AccountMetrics{m.metrics, std::move(m.account_id)});
  }
  Events operator()(DxMessage::Orders& m) {
    return one(BrokerEvent::Orders{std::move(m.account_id), std::move(m.orders)});
  }
  Events operator()(DxMessage::Positions& m) {
    return one(BrokerEvent::Positions{std::move(m.account_id), std::move(m.positions)});
  }
  Events operator()(DxMessage::Instruments& m) { return one(BrokerEvent::Instrument{std::move(m.instruments)}); }
  Events operator()(DxMessage::Quote& m) { return price_updates(m.quotes); }
  Events operator()(DxMessage::Trade& m) { return price_updates(m.quotes); }
  Events operator()(DxMessage::Summary& m) { return price_updates(m.quotes); }
  Events operator()(DxMessage::ShortLocateDestinations& m) {
    return one(BrokerEvent::ShortLocateDestinations{std::move(m.destinations)});
  }
  Events operator()(DxMessage::ShortLocateUpdate& m) { return one(BrokerEvent::ShortLocateUpdate{std::move(m.request)}); }
  // A list is broken up into the same event that a single update gives, so receivers need no
  // separate case for it; three requests become three ShortLocateUpdate events.
  Events operator()(DxMessage::ShortLocateOrders& m) {
    Events out;
    out.reserve(m.requests.size());
    for (core::ShortLocateRequest& r : m.requests) out.emplace_back(BrokerEvent::ShortLocateUpdate{std::move(r)});
    return out;
  }
  Events operator()(DxMessage::DefaultRoutes& m) { return one(BrokerEvent::DefaultRoutes{std::move(m.routes)}); }
  Events operator()(DxMessage::UserSettings& m) { return one(BrokerEvent::UserSettings{std::move(m.settings)}); }
  // Each symbol is subscribed under two model filters; only the ORDER book is depth.
  Events operator()(DxMessage::Ladder& m) {
    Events out;
    // A message with an ORDER and a COMPOSITE_REGIONAL book for one symbol gives one MarketDepth.
    // An ORDER book with no bids or asks still gives an event, with empty sides.
    for (LadderBookWire& book : m.books) {
      if (book.orderBookSymbol.modelFilter != "ORDER") continue;
      out.emplace_back(BrokerEvent::MarketDepth{std::move(book.orderBookSymbol.symbol), side_of(book.bids),
                                                side_of(book.asks)});
    }
    return out;
  }
  Events operator()(DxMessage::TimeAndSale& m) {
    Events out;
    for (TimeAndSaleSymbolWire& symbol : m.prints) {
      for (TimeAndSaleEntryWire& print : symbol.list) {
        // The symbol is copied, not moved, because each print in its list needs it; moving it
        // would leave the second print without a name. A missing exchange code becomes empty text.
        // Two symbols with three and two prints give five events, grouped by symbol.
        out.emplace_back(BrokerEvent::Trade{symbol.symbol, std::move(print.exchangeCode).value_or(std::string()),
                                            print.time, print.price, print.size});
      }
    }
    return out;
  }
  Events operator()(DxMessage::OrderRejected& m) {
    Events out;
    out.reserve(m.rejections.size());
    for (DxMessage::Rejection& r : m.rejections) {
      out.emplace_back(BrokerEvent::OrderRejection{std::move(r.code), std::move(r.symbol), std::move(r.reason)});
    }
    return out;
  }
  // Leaves only a debug line, with the body cut to 200 characters, and yields no events, so an
  // unknown message type neither changes state nor stops the stream.
  Events operator()(DxMessage::Ignored& m) {
    detail::debug_line([&] {
      return fmt::format("[ws] Unhandled message type={} body={}", m.type,
                         detail::first_chars(detail::raw_body(m.body), 200));
    });
    return {};
  }
};

}  // namespace

// Callable only on an rvalue, since the visitor empties the message as it converts it; a second
// call would find moved-from contents.
std::vector<BrokerEvent> DxMessage::into_events() && { return std::visit(ToEvents{}, kind); }

// Used while connecting, before the stream's reader exists. It goes through the same conversion as
// the reader, so a message means the same in the snapshot as on the live stream. Events are
// applied in the order they were produced.
void apply_ws_message(core::AppState& state, DxMessage message) {
  for (BrokerEvent& event : std::move(message).into_events()) state.apply_event(std::move(event));
}

}  // namespace orvane::dxtrade
