#pragma once
// What a broker reports on its own, sent by its threads over the channel of BrokerStream::start and folded
// into the snapshot by AppState::apply_event.
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "core/state/records.hpp"

namespace orvane::core {

// Setting name to value, as the broker last sent them.
using UserSettingsMap = std::unordered_map<std::string, std::string>;
// Account id to (instrument type, such as "STOCK", to default order route).
using DefaultRoutesMap = std::unordered_map<std::string, std::unordered_map<std::string, std::string>>;
// A place in the sequence of the broker's words the snapshot applied (see list_marks.hpp).
using ListMark = std::uint64_t;

// One exchange's share of a depth level.
struct ExchangeSize {
  std::string exchange;
  std::int64_t size = 0;
  bool operator==(const ExchangeSize&) const = default;
};

// One level of one side of a broker's book; each side is listed best level first.
struct DepthLevel {
  double price = 0;
  std::int64_t size = 0;
  std::vector<ExchangeSize> exchanges;  // in the order the broker sent them
  bool operator==(const DepthLevel&) const = default;
};

struct BrokerEvent {
  struct Accounts {
    std::vector<Account> accounts;
    std::optional<Account> current_account;
  };
  struct AccountSwitched {
    std::string account_id;
  };
  struct AccountMetrics {
    core::AccountMetrics metrics;
    std::string account_id;  // may be empty
  };
  struct Orders {
    std::string account_id;  // may be empty
    std::vector<Order> orders;
    // A broker that reports each changed order alone sets it: the orders listed replace those with the same
    // orderId (or join the list), and every other order stays. Otherwise the list is the account's whole
    // list of orders.
    bool changed_only = false;
    // Set on a copy read apart from the stream (a refresh's): the snapshot's mark when the reading began. None
    // for the broker's word as it says it now.
    std::optional<ListMark> read_at;
  };
  struct Positions {
    std::string account_id;  // may be empty
    std::vector<Position> positions;
    // As Orders::read_at.
    std::optional<ListMark> read_at;
  };
  struct Instrument {
    std::vector<core::Instrument> instruments;
  };
  // A value the quote lacks is one this update does not report.
  struct PriceUpdate {
    PriceQuote quote;
  };
  struct ShortLocateDestinations {
    std::vector<std::string> destinations;
  };
  struct ShortLocateUpdate {
    ShortLocateRequest request;
  };
  struct OrderRejection {
    std::string code;
    std::string symbol;
    std::string reason;
  };
  struct MarketDepth {
    std::string symbol;
    std::vector<DepthLevel> bids;
    std::vector<DepthLevel> asks;
  };
  struct Trade {
    std::string symbol;
    std::string exchange;  // empty when none
    std::int64_t time = 0;  // epoch milliseconds
    double price = 0;
    double size = 0;
  };
  struct DefaultRoutes {
    DefaultRoutesMap routes;
  };
  struct UserSettings {
    UserSettingsMap settings;
  };
  struct Tick {};

  // In the broker protocol's order of kinds; index() numbers them 0 to 14.
  using Kind = std::variant<Accounts, AccountSwitched, AccountMetrics, Orders, Positions, Instrument, PriceUpdate,
                            ShortLocateDestinations, ShortLocateUpdate, OrderRejection, MarketDepth, Trade,
                            DefaultRoutes, UserSettings, Tick>;

  // A Tick: the value a moved-from or not yet filled event holds (Result<void, BrokerEvent> needs one).
  BrokerEvent() : kind(Tick{}) {}
  template <class K>
    requires std::is_constructible_v<Kind, K&&> && (!std::is_same_v<std::decay_t<K>, BrokerEvent>)
  BrokerEvent(K&& kind_value) : kind(std::forward<K>(kind_value)) {}  // NOLINT: implicit, like the variant

  template <class K>
  bool is() const {
    return std::holds_alternative<K>(kind);
  }

  Kind kind;
};

}  // namespace orvane::core
