#pragma once
// The broker-neutral records: whatever broker the data came from, accounts, orders, positions, instruments,
// quotes and short locates travel in these. Member names are the JSON keys (the broker's camel case) and
// members are declared in the order their keys are written; see record_json.hpp for both JSON forms.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/json/json_value.hpp"

namespace orvane::core {

struct Account {
  std::string id;
  std::optional<std::string> accountCode;
  // Only a present true makes a paper account; anything else is live for the live-account guard.
  std::optional<bool> paperMoney;
  std::optional<std::string> cashType;
  std::optional<std::vector<std::string>> tradeAssetTypes;
  std::optional<std::string> currency;

  bool operator==(const Account&) const = default;
};

struct AccountMetrics {
  std::optional<double> availableFunds;
  std::optional<double> openPl;
  std::optional<double> equity;
  std::optional<double> initialMargin;
  std::optional<double> maintenanceMargin;
  std::optional<double> netLiquidation;
  std::optional<double> cashWithoutLoan;
  std::optional<double> stockBuyingPower;
  std::optional<double> settledFunds;
  std::optional<double> dayClosedPl;
  std::optional<double> dayNetPl;
  std::optional<double> dayOpenPl;

  bool operator==(const AccountMetrics&) const = default;
};

struct OrderLeg {
  std::optional<std::string> instrument;
  std::optional<std::string> positionEffect;  // "OPENING", "CLOSING"
  std::optional<double> price;
  std::optional<double> legRatio;
  std::optional<double> quantity;
  std::optional<double> filledQuantity;
  std::optional<double> remainingQuantity;
  std::optional<double> averagePrice;

  bool operator==(const OrderLeg&) const = default;
};

struct Order {
  std::optional<std::string> account;
  std::optional<std::string> orderId;
  std::optional<std::string> orderCode;
  std::optional<std::int64_t> version;
  std::optional<std::string> clientOrderId;
  std::optional<std::string> actionCode;
  std::optional<std::int64_t> legCount;
  std::optional<std::string> type;
  std::optional<std::string> instrument;
  std::optional<std::string> status;
  std::optional<bool> finalStatus;
  std::optional<std::string> side;
  std::optional<std::string> tif;
  std::optional<std::vector<OrderLeg>> legs;
  std::optional<std::string> issueTime;
  std::optional<std::string> transactionTime;
  std::optional<std::string> orderChainId;  // the DXtrade cancel names the order by it
  std::optional<double> quantity;           // may be signed, negative for a sell
  std::optional<double> limitPrice;
  std::optional<double> averagePrice;
  std::optional<double> filledQuantity;
  std::optional<double> remainingQuantity;
  std::optional<std::string> rejectReason;
  std::optional<std::string> timeInForce;
  // Read only, never written: what the DXtrade client needs to complete an order that lacks
  // instrument, issueTime or transactionTime.
  std::optional<json::JsonValue> instruments;
  std::optional<std::int64_t> createdTime;  // epoch milliseconds
  std::optional<std::int64_t> modifiedTime;
  std::optional<std::int64_t> lastFillTime;

  bool operator==(const Order&) const = default;
};

struct PositionKey {
  std::optional<std::string> instrumentId;
  std::optional<std::string> positionCode;  // sent back to close the position

  bool operator==(const PositionKey&) const = default;
};

struct Position {
  std::optional<std::string> uid;
  std::optional<std::string> accountId;
  std::optional<PositionKey> positionKey;
  std::optional<double> quantity;
  std::optional<double> cost;
  std::optional<double> costBasis;
  std::optional<double> openCost;
  std::optional<double> marginRate;
  std::optional<std::int64_t> time;
  std::optional<std::int64_t> modifiedTime;
  std::optional<std::string> userLogin;
  std::optional<json::JsonValue> takeProfit;
  std::optional<json::JsonValue> stopLoss;
  std::optional<std::string> symbol;

  bool operator==(const Position&) const = default;
};

struct Instrument {
  std::optional<std::string> id;
  std::optional<std::string> symbol;
  std::optional<std::string> description;
  std::optional<std::string> type;  // "STOCK", "ETF"
  std::optional<std::string> subtype;
  std::optional<std::string> currency;
  std::optional<std::int32_t> currencyPrecision;
  std::optional<std::int32_t> precision;
  std::optional<double> pipsSize;
  std::optional<double> quantityIncrement;
  std::optional<std::int32_t> quantityPrecision;
  std::optional<double> priceIncrement;
  std::optional<double> lotSize;
  std::optional<double> multiplier;
  std::optional<bool> open;
  std::optional<std::string> tradingHours;
  // The symbol search looks in its values for "EASY_TO_BORROW".
  std::optional<std::map<std::string, std::string>> additionalFields;

  bool operator==(const Instrument&) const = default;
};

struct PriceQuote {
  std::string symbol;
  std::optional<double> bid;
  std::optional<double> ask;
  std::optional<double> last;
  std::optional<std::int64_t> timestamp;
  std::optional<std::int64_t> volume;

  bool operator==(const PriceQuote&) const = default;
};

enum class ShortLocateStatus { Pending, Quoted, Accepted, Declined, Expired, Failed };

// "PENDING", "QUOTED", ... as written in JSON.
const char* to_json_name(ShortLocateStatus status);
// "Pending", "Quoted", ... as written in log lines.
const char* to_log_name(ShortLocateStatus status);

struct ShortLocateQuote {
  std::int64_t availableQuantity = 0;
  double ratePerShare = 0;
  double totalCost = 0;
  std::string expiresAt;

  bool operator==(const ShortLocateQuote&) const = default;
};

struct ShortLocateRequest {
  std::string id;
  std::string symbol;
  std::int64_t requestedQuantity = 0;
  std::string destination;
  ShortLocateStatus status = ShortLocateStatus::Pending;
  std::optional<ShortLocateQuote> quote;
  std::string createdAt;  // UTC text "%Y-%m-%dT%H:%M:%SZ"

  bool operator==(const ShortLocateRequest&) const = default;
};

// One match of a broker's symbol search. Not part of any JSON the system writes: the search command
// answers its own object built from `symbol` and `description`.
struct SymbolMatch {
  std::optional<double> tickSize;
  std::optional<std::string> id;
  std::optional<std::string> symbol;
  std::optional<std::string> description;
  std::optional<std::string> type;
  std::optional<std::string> exchange;

  bool operator==(const SymbolMatch&) const = default;
};

}  // namespace orvane::core
