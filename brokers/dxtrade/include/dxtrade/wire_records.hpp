#pragma once
// The records the DXtrade server's JSON is read into, and the one record the client writes.
//
// Strict by kind, lenient by key: unknown keys are skipped whatever their value, a missing optional key or a
// null gives an absent field, a value of the wrong JSON type fails the whole record (and the list and message
// body around it). Every record may also come as a JSON array of its values in field order. Type errors name
// the record ("invalid type: map, expected struct QuoteWire"), so a log line says what did not fit.
//
// Bodies are read from the envelope's already parsed "body", where a repeated key keeps its last value; the
// envelope and the symbol-search answer are read straight from text, where a key repeated in one of their
// records is an error.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json/strict_reader.hpp"
#include "core/state/broker_event.hpp"
#include "core/state/records.hpp"

namespace orvane::dxtrade {

using core::json::ReadResult;

// One JSON part of a pushed websocket frame.
struct WsEnvelope {
  std::string type;
  nlohmann::json accountId;  // whatever JSON the server sent; null when missing
  nlohmann::json body;       // null when missing
};

struct QuoteWire {
  std::optional<std::string> symbol;
  std::optional<double> bid;
  std::optional<double> ask;
  std::optional<double> markPrice;
  std::optional<std::int64_t> date;
};

struct TradeWire {
  std::optional<std::string> symbol;
  std::optional<double> last;
  std::optional<std::int64_t> volume;
  std::optional<std::int64_t> quantity;
  std::optional<std::int64_t> time;
  std::optional<std::int64_t> lastDirection;
};

// The day's prices may come as text ("12.5", "NaN"); "NaN" and "nan" give an absent price.
struct SummaryWire {
  std::optional<std::string> symbol;
  std::optional<double> dayHigh;
  std::optional<double> dayLow;
  std::optional<double> dayOpen;
  std::optional<double> dayClosePrice;
  std::optional<double> prevDayClose;
  std::optional<std::int64_t> openInterest;
  std::optional<std::int64_t> quantity;
};

struct LadderSymbolWire {
  std::string symbol;
  std::string modelFilter;  // "ORDER" or "COMPOSITE_REGIONAL": only the ORDER book becomes depth
};

struct LadderExchangeWire {
  std::string exchangeCode;
  std::int64_t size = 0;
};

// Sizes are whole numbers: 100.0 fails the level, and with it the whole LADDER message.
struct LadderLevelWire {
  double price = 0;
  std::int64_t size = 0;
  std::vector<LadderExchangeWire> marketMakerTOs;
};

struct LadderBookWire {
  LadderSymbolWire orderBookSymbol;
  std::vector<LadderLevelWire> bids;
  std::vector<LadderLevelWire> asks;
};

// Unlike the ladder's, a print's size may have a fraction.
struct TimeAndSaleEntryWire {
  std::int64_t time = 0;  // epoch milliseconds
  std::optional<std::string> exchangeCode;
  double price = 0;
  double size = 0;
  std::optional<std::string> type;
};

struct TimeAndSaleSymbolWire {
  std::string symbol;
  std::vector<TimeAndSaleEntryWire> list;
};

struct DxTradeAccount {
  nlohmann::json id;  // any JSON, null included; becomes the account's text id
  std::optional<std::string> accountCode;
  std::optional<bool> paperMoney;
  std::optional<std::string> cashType;
  std::optional<std::vector<std::string>> tradeAssetTypes;
  std::optional<std::string> currency;
};

struct AccountsBody {
  std::optional<DxTradeAccount> currentAccount;
  std::vector<DxTradeAccount> availableAccounts;
};

// Absent metrics: the message carries none.
struct AccountMetricsBody {
  std::optional<core::AccountMetrics> allMetrics;
};

struct UserSettingsBody {
  core::UserSettingsMap settings;
};

struct DefaultRoutesBody {
  core::DefaultRoutesMap defaultRoutes;  // account → instrument type ("STOCK") → route
};

struct ShortLocateDestinationsBody {
  std::vector<std::string> destinationCodes;
};

// The server's own locate order. Every key but orderId may be left out; a value sent must be of its kind,
// null included (only rejectReason may be null).
struct ShortLocateOrderWire {
  std::int64_t orderId = 0;
  std::string accountId;
  std::string accountCode;
  std::int64_t createdTime = 0;
  std::string state;
  std::string symbol;
  std::int64_t requestedQuantity = 0;
  std::int64_t offerQuantity = 0;
  std::int64_t filledQuantity = 0;
  double offerPrice = 0;
  double fillPrice = 0;
  double totalPrice = 0;
  std::string provider;
  std::int64_t expiresIn = 0;  // a point in time (epoch milliseconds), despite the name
  std::optional<std::string> rejectReason;
};

// The looser shape of the four locate update types, with their alternative keys.
struct ShortLocateUpdateBody {
  std::optional<std::string> id;
  std::optional<std::string> requestId;
  std::optional<std::string> symbol;
  std::optional<std::int64_t> requestedQuantity;
  std::optional<std::int64_t> quantity;
  std::optional<std::string> destination;
  std::optional<std::string> status;
  std::optional<std::int64_t> availableQuantity;
  std::optional<double> rate;
  std::optional<double> ratePerShare;
  std::optional<double> totalCost;
  std::optional<std::string> expiresAt;
  std::optional<std::int64_t> expirationTime;
  std::optional<std::int64_t> createdTime;
  std::optional<std::string> message;
};

struct DxTradeSuggest {
  std::optional<nlohmann::json> id;  // null gives absent
  std::optional<std::string> name;   // the symbol
  std::optional<std::string> description;
  std::optional<std::string> type;
  std::optional<std::string> exchange;
  std::optional<double> tickSize;
};

struct MultiAssetSuggestResponse {
  std::vector<DxTradeSuggest> suggests;
};

// The symbol search's answer.
struct MultiAssetRoot {
  MultiAssetSuggestResponse root;
};

// Only the key fields present are written.
struct ClosePositionKey {
  std::optional<std::string> accountId;
  std::optional<std::string> positionCode;
  std::optional<std::string> symbol;
};

struct ClosePositionRequest {
  ClosePositionKey positionKey;
  std::string requestId;
};

// One frame part's text; white space around the JSON value is allowed, anything else after it is an error.
ReadResult<WsEnvelope> read_ws_envelope(std::string_view text);
// The symbol-search answer's text.
ReadResult<MultiAssetRoot> read_multi_asset_root(std::string_view text);
// Compact JSON, keys in the order of the records: {"positionKey":{...},"requestId":"..."}.
std::string to_json_text(const ClosePositionRequest& request);

// Bodies, from the envelope's parsed "body". A "list" body must be an array of records.
ReadResult<AccountsBody> read_accounts_body(const nlohmann::json& body);
ReadResult<AccountMetricsBody> read_account_metrics_body(const nlohmann::json& body);
ReadResult<UserSettingsBody> read_user_settings_body(const nlohmann::json& body);
ReadResult<DefaultRoutesBody> read_default_routes_body(const nlohmann::json& body);
ReadResult<ShortLocateDestinationsBody> read_short_locate_destinations_body(const nlohmann::json& body);
ReadResult<ShortLocateUpdateBody> read_short_locate_update_body(const nlohmann::json& body);
ReadResult<std::vector<QuoteWire>> read_quote_list(const nlohmann::json& body);
ReadResult<std::vector<TradeWire>> read_trade_list(const nlohmann::json& body);
ReadResult<std::vector<SummaryWire>> read_summary_list(const nlohmann::json& body);
ReadResult<std::vector<LadderBookWire>> read_ladder_list(const nlohmann::json& body);
ReadResult<std::vector<TimeAndSaleSymbolWire>> read_time_and_sale_list(const nlohmann::json& body);
ReadResult<std::vector<ShortLocateOrderWire>> read_short_locate_order_list(const nlohmann::json& body);

// A price that may come as text: a number; "NaN"/"nan" or null give absent; other text is parsed as a decimal
// literal ("12.5", "-3", "1e3").
ReadResult<std::optional<double>> read_nan_tolerant_number(const nlohmann::json& value);

}  // namespace orvane::dxtrade
