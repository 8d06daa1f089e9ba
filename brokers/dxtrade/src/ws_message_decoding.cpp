/*
 * Turns an envelope into the one typed message its type text selects. decode compares the type,
 * hands the body to that type's reader and moves the result into a DxMessage alternative. A type
 * it does not know, a failed read or a body with nothing to report comes out as Ignored, still
 * carrying type and body, so a caller gets a message for each envelope. decode_ws_message wraps
 * this and turns an exception into the same outcome.
 */
#include "dxtrade/ws_message_decoding.hpp"

#include <algorithm>
#include <optional>
#include <type_traits>

#include <fmt/format.h>

#include "core/json/strict_reader.hpp"
#include "core/state/debug_log.hpp"
#include "core/state/debug_text.hpp"
#include "core/state/record_json.hpp"
#include "dxtrade/short_locate_decoding.hpp"
#include "dxtrade/trading_records.hpp"
#include "ws_debug_lines.hpp"

namespace orvane::dxtrade {
namespace {

using detail::debug_line;
using JsonValue = nlohmann::json;

// Moves type and body out, so it has to be the last use of the envelope: a view of its type no
// longer holds the text afterwards.
DxMessage ignored(WsEnvelope& envelope) { return DxMessage::Ignored{std::move(envelope.type), std::move(envelope.body)}; }

// The one outcome of every failed read: the type's failure line, then the message as received.
DxMessage failed(WsEnvelope& envelope, std::string_view line, const core::json::ReadError& error) {
  // The line arrives as a parameter, which fmt cannot check at compile time, hence fmt::runtime.
  // Each line passed in must hold one {} for the reader's message.
  debug_line([&] { return fmt::format(fmt::runtime(line), error.message); });
  return ignored(envelope);
}

// An entry without a symbol cannot be matched to an instrument and is dropped, so the result may
// be shorter than the input. The mark price is what fills `last` here.
std::vector<core::PriceQuote> quotes_of(std::vector<QuoteWire>& wires) {
  std::vector<core::PriceQuote> quotes;
  quotes.reserve(wires.size());
  for (QuoteWire& w : wires) {
    if (!w.symbol) continue;
    quotes.push_back(core::PriceQuote{
        .symbol = std::move(*w.symbol), .bid = w.bid, .ask = w.ask, .last = w.markPrice, .timestamp = w.date});
  }
  return quotes;
}

// A trade sets no bid or ask: those fields keep their defaults, and `last` is the traded price.
std::vector<core::PriceQuote> quotes_of(std::vector<TradeWire>& wires) {
  std::vector<core::PriceQuote> quotes;
  quotes.reserve(wires.size());
  for (TradeWire& w : wires) {
    if (!w.symbol) continue;
    quotes.push_back(core::PriceQuote{
        .symbol = std::move(*w.symbol), .last = w.last, .timestamp = w.time, .volume = w.volume});
  }
  return quotes;
}

// A member's text when `value` is an object holding `key` with a string value.
std::optional<std::string> string_member(const JsonValue& value, std::string_view key) {
  // get_ref throws when the stored type differs from the one asked for, so the object check has to
  // come first.
  if (!value.is_object()) return std::nullopt;
  const auto& object = value.get_ref<const JsonValue::object_t&>();
  const auto found = object.find(key);
  if (found == object.end() || !found->second.is_string()) return std::nullopt;
  return found->second.get_ref<const std::string&>();
}

// Absent, not a string and empty all become "", which lets callers test for them with one
// comparison.
std::string text_member(const JsonValue& value, std::string_view key) {
  return string_member(value, key).value_or(std::string());
}

// TRADE_LOG entries whose parameters say REJECTED with a reason; every other element is passed over.
std::vector<DxMessage::Rejection> rejections_in(const JsonValue& body) {
  std::vector<DxMessage::Rejection> out;
  for (const JsonValue& element : body) {
    // An element that is not an object gives "" here and is skipped, so the get_ref below is sure
    // to find an object.
    if (text_member(element, "messageCategory") != "TRADE_LOG") continue;
    const auto& object = element.get_ref<const JsonValue::object_t&>();
    const auto parameters = object.find("parametersTO");
    if (parameters == object.end()) continue;
    const JsonValue& p = parameters->second;
    if (text_member(p, "orderStatus") != "REJECTED") continue;
    std::string reason = text_member(p, "rejectReason");
    if (reason.empty()) continue;
    std::string symbol = text_member(p, "symbol");
    // orderKey wins whenever it is a string, even an empty one. orderCode is read for the case
    // where orderKey is absent or of another type.
    std::string code = string_member(p, "orderKey").value_or(text_member(p, "orderCode"));
    // Rejections reach standard error whatever the debug switch: the trader must be able to see why.
    core::write_stderr_line(fmt::format("[ws] ORDER REJECTED: symbol={} reason={}", symbol, reason));
    out.push_back({std::move(code), std::move(symbol), std::move(reason)});
  }
  return out;
}

// {"account": {"STOCK": "ROUTE"}}, keys sorted so that equal maps give equal lines.
std::string routes_line(const core::DefaultRoutesMap& routes) {
  // Returns views of the keys and pointers to the values, not copies, so the map must outlive the
  // list. Both uses below sort a map that belongs to `routes`.
  const auto sorted = [](const auto& map) {
    std::vector<std::pair<std::string_view, const std::remove_cvref_t<decltype(map.begin()->second)>*>> entries;
    for (const auto& [key, value] : map) entries.emplace_back(key, &value);
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    return entries;
  };
  std::string out = "{";
  for (const auto& [account, by_type] : sorted(routes)) {
    // The text starts as "{", so a size above 1 means that an account has been written and a comma
    // is due. One account with one route gives {"D1": {"STOCK": "ARCA"}}.
    if (out.size() > 1) out += ", ";
    out += core::debug_quoted(account) + ": {";
    bool first = true;
    for (const auto& [asset, route] : sorted(*by_type)) {
      if (!first) out += ", ";
      first = false;
      out += core::debug_quoted(asset) + ": " + core::debug_quoted(*route);
    }
    out += '}';
  }
  out += '}';
  return out;
}

// Takes the envelope by reference, so the caller still holds it if a reader throws. `type` is a
// view into it and is compared before a branch gives the envelope up through ignored or failed.
DxMessage decode(WsEnvelope& e) {
  const std::string_view type = e.type;
  if (type == "ACCOUNTS") {
    auto body = read_accounts_body(e.body);
    if (!body) return failed(e, "[ws] Failed to parse ACCOUNTS body: {}", body.error());
    return DxMessage::Accounts{std::move(*body)};
  }
  if (type == "ACCOUNT_SWITCHED") {
    // A body without a text accountId still gives AccountSwitched, with an empty account, and not
    // Ignored.
    std::string account = text_member(e.body, "accountId");
    debug_line([&] { return fmt::format("[ws] ACCOUNT_SWITCHED to {}", account); });
    return DxMessage::AccountSwitched{std::move(account)};
  }
  if (type == "ACCOUNT_METRICS") {
    auto body = read_account_metrics_body(e.body);
    if (!body) return failed(e, "[ws] Failed to parse ACCOUNT_METRICS body: {}", body.error());
    // A body that reads well but lacks allMetrics is no failure: it passes on as Ignored without a
    // failure line.
    if (!body->allMetrics) return ignored(e);
    return DxMessage::AccountMetrics{std::move(*body->allMetrics), account_text(e.accountId)};
  }
  if (type == "ORDERS") {
    // Logged before the read, so the body is on record even when the read fails.
    debug_line([&] { return fmt::format("[ws] ORDERS raw body: {}", detail::raw_body(e.body)); });
    auto orders = read_order_list(e.body);
    if (!orders) return failed(e, "[ws] Failed to parse ORDERS body: {}", orders.error());
    // Kept in a variable because it is needed twice: to fill the orders' missing fields, then as
    // the message's own account. The move must come second.
    std::string account = account_text(e.accountId);
    fill_missing_order_fields(*orders, account);
    return DxMessage::Orders{std::move(account), std::move(*orders)};
  }
  if (type == "POSITIONS") {
    debug_line([&] { return fmt::format("[ws] POSITIONS raw body: {}", detail::raw_body(e.body)); });
    auto positions = read_position_list(e.body);
    if (!positions) return failed(e, "[ws] Failed to parse POSITIONS body: {}", positions.error());
    return DxMessage::Positions{account_text(e.accountId), std::move(*positions)};
  }
  if (type == "QUOTE") {
    auto wires = read_quote_list(e.body);
    if (!wires) return failed(e, "[ws] Failed to parse QUOTE body: {}", wires.error());
    return DxMessage::Quote{quotes_of(*wires)};
  }
  if (type == "TRADE") {
    auto wires = read_trade_list(e.body);
    if (!wires) return failed(e, "[ws] Failed to parse TRADE body: {}", wires.error());
    return DxMessage::Trade{quotes_of(*wires)};
  }
  if (type == "SUMMARY") {
    // Read so that a malformed summary is logged, but no price is taken from it.
    auto wires = read_summary_list(e.body);
    if (!wires) return failed(e, "[ws] Failed to parse SUMMARY body: {}", wires.error());
    return DxMessage::Summary{};
  }
  if (type == "SHORT_LOCATE_DESTINATIONS") {
    auto body = read_short_locate_destinations_body(e.body);
    if (!body) return failed(e, "[ws] Failed to parse SHORT_LOCATE_DESTINATIONS body: {}", body.error());
    return DxMessage::ShortLocateDestinations{std::move(body->destinationCodes)};
  }
  if (type == "SHORT_LOCATE_ORDER") {
    // This decoder's failure is passed on without a line from here, as it is for the locate
    // updates below.
    auto requests = decode_short_locate_orders(e.body);
    if (!requests) return ignored(e);
    return DxMessage::ShortLocateOrders{std::move(*requests)};
  }
  if (type == "SHORT_LOCATE_UPDATE" || type == "SHORT_LOCATE_QUOTE" || type == "SHORT_LOCATE_STATUS" ||
      type == "SHORT_LOCATE_REQUEST") {
    // Four types share this decoder, so the type goes along with the body.
    auto request = decode_short_locate_update(type, e.body);
    if (!request) return ignored(e);
    return DxMessage::ShortLocateUpdate{std::move(*request)};
  }
  if (type == "INSTRUMENTS") {
    // list_of makes a list reader out of the element reader. Each instrument may come as an object
    // or as an array.
    auto instruments = core::json::list_of([](const JsonValue& v) {
      return core::read_record<core::Instrument>(v, core::json::RecordForm::ObjectOrArray);
    })(e.body);
    if (!instruments) return failed(e, "[ws] Failed to parse INSTRUMENTS body: {}", instruments.error());
    return DxMessage::Instruments{std::move(*instruments)};
  }
  if (type == "CMEG_DEFAULT_BROKERAGE_ROUTING") {
    auto body = read_default_routes_body(e.body);
    if (!body) return failed(e, "[ws] Failed to parse CMEG_DEFAULT_BROKERAGE_ROUTING: {}", body.error());
    debug_line([&] { return fmt::format("[ws] DEFAULT_ROUTES: {}", routes_line(body->defaultRoutes)); });
    return DxMessage::DefaultRoutes{std::move(body->defaultRoutes)};
  }
  if (type == "USER_SETTINGS") {
    auto body = read_user_settings_body(e.body);
    if (!body) return failed(e, "[ws] Failed to parse USER_SETTINGS: {}", body.error());
    debug_line([&] { return fmt::format("[ws] USER_SETTINGS: {} keys", body->settings.size()); });
    return DxMessage::UserSettings{std::move(body->settings)};
  }
  if (type == "LADDER") {
    auto books = read_ladder_list(e.body);
    if (!books) return failed(e, "[ws] Failed to parse LADDER body: {}", books.error());
    return DxMessage::Ladder{std::move(*books)};
  }
  if (type == "TIME_AND_SALE") {
    auto prints = read_time_and_sale_list(e.body);
    if (!prints) return failed(e, "[ws] Failed to parse TIME_AND_SALE body: {}", prints.error());
    return DxMessage::TimeAndSale{std::move(*prints)};
  }
  if (type == "MESSAGE") {
    // Iterating a JSON object would walk its member values, so anything but an array is turned
    // away before rejections_in.
    if (!e.body.is_array()) return ignored(e);
    auto rejections = rejections_in(e.body);
    // rejections_in reads the body as const, so a MESSAGE without a rejection goes out as Ignored
    // with its body whole.
    if (rejections.empty()) return ignored(e);
    return DxMessage::OrderRejected{std::move(rejections)};
  }
  return ignored(e);
}

}  // namespace

// An id from which no text can be read becomes "", so messages carry a plain string and not an
// optional.
std::string account_text(const JsonValue& account_id) {
  return core::json::lenient_text_field(account_id).value_or(std::string());
}

// Takes the envelope by value: its parts can be moved into the result, and it lives outside the
// try block, where the handler still needs its type and body.
DxMessage decode_ws_message(WsEnvelope envelope) {
  // The readers report what they cannot read as values; only memory exhaustion could still throw here, and
  // the stream must outlive even that message.
  try {
    return decode(envelope);
  } catch (const std::exception& ex) {
    debug_line([&] { return fmt::format("[ws] Failed to decode {} message: {}", envelope.type, ex.what()); });
    return DxMessage::Ignored{std::move(envelope.type), std::move(envelope.body)};
  }
}

}  // namespace orvane::dxtrade
