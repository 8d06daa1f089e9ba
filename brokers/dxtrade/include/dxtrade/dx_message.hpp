#pragma once
// One decoded push message, and how it becomes broker events: the road of everything the DXtrade server
// pushes is frame → envelopes (parse_ws_frame) → DxMessage (decode_ws_message) → BrokerEvents (into_events)
// → AppState::apply_event.
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/state/app_state.hpp"
#include "core/state/broker_event.hpp"
#include "core/state/records.hpp"
#include "dxtrade/wire_records.hpp"

namespace orvane::dxtrade {

struct DxMessage {
  struct Accounts {
    AccountsBody body;
  };
  struct AccountSwitched {
    std::string account_id;
  };
  struct AccountMetrics {
    core::AccountMetrics metrics;
    std::string account_id;
  };
  struct Orders {
    std::string account_id;
    std::vector<core::Order> orders;
  };
  struct Positions {
    std::string account_id;
    std::vector<core::Position> positions;
  };
  struct Instruments {
    std::vector<core::Instrument> instruments;
  };
  // Each quote carries only what its own message supplied; the snapshot merges them per symbol.
  struct Quote {
    std::vector<core::PriceQuote> quotes;
  };
  struct Trade {
    std::vector<core::PriceQuote> quotes;
  };
  // Always empty: a day summary changes no price.
  struct Summary {
    std::vector<core::PriceQuote> quotes;
  };
  struct ShortLocateDestinations {
    std::vector<std::string> destinations;
  };
  struct ShortLocateUpdate {
    core::ShortLocateRequest request;
  };
  struct ShortLocateOrders {
    std::vector<core::ShortLocateRequest> requests;
  };
  struct DefaultRoutes {
    core::DefaultRoutesMap routes;
  };
  struct UserSettings {
    core::UserSettingsMap settings;
  };
  struct Ladder {
    std::vector<LadderBookWire> books;
  };
  struct TimeAndSale {
    std::vector<TimeAndSaleSymbolWire> prints;
  };
  struct Rejection {
    std::string code;
    std::string symbol;
    std::string reason;
  };
  struct OrderRejected {
    std::vector<Rejection> rejections;
  };
  // What the decoder could not use (unknown type, unreadable body, nothing carried): type and body as
  // received, so that the unhandled-message line shows them.
  struct Ignored {
    std::string type;
    nlohmann::json body;
  };

  using Kind = std::variant<Accounts, AccountSwitched, AccountMetrics, Orders, Positions, Instruments, Quote, Trade,
                            Summary, ShortLocateDestinations, ShortLocateUpdate, ShortLocateOrders, DefaultRoutes,
                            UserSettings, Ladder, TimeAndSale, OrderRejected, Ignored>;

  template <class K>
    requires std::is_constructible_v<Kind, K&&> && (!std::is_same_v<std::decay_t<K>, DxMessage>)
  DxMessage(K&& kind_value) : kind(std::forward<K>(kind_value)) {}  // NOLINT: implicit, like the variant

  template <class K>
  bool is() const {
    return std::holds_alternative<K>(kind);
  }

  // The message's broker events, in order; an Ignored message gives none and writes the unhandled-message
  // debug line. Consumes the message.
  std::vector<core::BrokerEvent> into_events() &&;

  Kind kind;
};

// Applies each event of the message, in order, to the snapshot (the first burst after connect, the drain
// after an account switch).
void apply_ws_message(core::AppState& state, DxMessage message);

}  // namespace orvane::dxtrade
