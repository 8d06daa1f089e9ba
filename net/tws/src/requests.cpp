// The requests this system sends, field by field in the order the server reads them at our version range.
#include <fmt/format.h>

#include "net/tws/messages.hpp"
#include "net/tws/protocol.hpp"

namespace orvane::net::tws {

namespace {

// The contract as most requests carry it: without the sec-id pair, which only placeOrder and
// reqContractDetails add after it.
void contract_fields(FieldWriter& w, const Contract& c) {
  w.integer(c.con_id)
      .text(c.symbol)
      .text(c.sec_type)
      .text(c.last_trade_date_or_contract_month)
      .number(c.strike)
      .text(c.right)
      .text(c.multiplier)
      .text(c.exchange)
      .text(c.primary_exchange)
      .text(c.currency)
      .text(c.local_symbol)
      .text(c.trading_class);
}

TwsResult<std::string> versioned_only(std::string_view what, int id, int version) {
  FieldWriter w(what);
  w.integer(id).integer(version);
  return std::move(w).finish();
}

}  // namespace

Contract stock_contract(std::string symbol) {
  Contract c;
  c.symbol = std::move(symbol);
  c.sec_type = "STK";
  c.exchange = "SMART";
  c.currency = "USD";
  return c;
}

std::string encode_handshake(int min_version, int max_version) {
  return std::string("API\0", 4) + frame(fmt::format("v{}..{}", min_version, max_version));
}

TwsResult<std::string> encode_start_api(std::int32_t client_id, std::string_view optional_capabilities) {
  FieldWriter w("startApi");
  w.integer(out::kStartApi).integer(2).integer(client_id).text(optional_capabilities);
  return std::move(w).finish();
}

TwsResult<std::string> encode_req_managed_accounts() {
  return versioned_only("reqManagedAccts", out::kReqManagedAccts, 1);
}
TwsResult<std::string> encode_req_positions() { return versioned_only("reqPositions", out::kReqPositions, 1); }
TwsResult<std::string> encode_cancel_positions() {
  return versioned_only("cancelPositions", out::kCancelPositions, 1);
}
TwsResult<std::string> encode_req_all_open_orders() {
  return versioned_only("reqAllOpenOrders", out::kReqAllOpenOrders, 1);
}

TwsResult<std::string> encode_req_account_summary(std::int32_t req_id, std::string_view group,
                                                  std::string_view tags) {
  FieldWriter w("reqAccountSummary");
  w.integer(out::kReqAccountSummary).integer(1).integer(req_id).text(group).text(tags);
  return std::move(w).finish();
}

TwsResult<std::string> encode_cancel_account_summary(std::int32_t req_id) {
  FieldWriter w("cancelAccountSummary");
  w.integer(out::kCancelAccountSummary).integer(1).integer(req_id);
  return std::move(w).finish();
}

TwsResult<std::string> encode_req_pnl(std::int32_t req_id, std::string_view account, std::string_view model_code) {
  FieldWriter w("reqPnL");
  w.integer(out::kReqPnl).integer(req_id).text(account).text(model_code);
  return std::move(w).finish();
}

TwsResult<std::string> encode_cancel_pnl(std::int32_t req_id) {
  FieldWriter w("cancelPnL");
  w.integer(out::kCancelPnl).integer(req_id);
  return std::move(w).finish();
}

TwsResult<std::string> encode_place_order(std::int32_t order_id, const Contract& c, const Order& o,
                                          int server_version) {
  const std::optional<double> unset_number;
  const std::optional<std::int64_t> unset_integer;
  FieldWriter w("placeOrder");
  // From the order-container version on, placeOrder carries no message version.
  w.integer(out::kPlaceOrder).integer(order_id);
  contract_fields(w, c);
  w.text(c.sec_id_type).text(c.sec_id);
  w.text(o.action).number(o.total_quantity).text(o.order_type).number(o.lmt_price).number(o.aux_price);
  w.text(o.tif)
      .text("")  // oca group
      .text(o.account)
      .text("")  // open/close
      .integer(0)  // origin: customer
      .text("")    // order ref
      .boolean(o.transmit)
      .integer(0)  // parent id
      .boolean(false)  // block order
      .boolean(false)  // sweep to fill
      .integer(0)      // display size
      .integer(0)      // trigger method
      .boolean(o.outside_rth)
      .boolean(false);  // hidden
  // Combo legs would follow for a BAG contract; this system sends none.
  w.text("");  // shares allocation, no longer used but still read
  w.number(0.0).text("").text("");  // discretionary amount, good after, good till
  w.text("").text("").text("").text("");  // FA group, method, percentage, profile (read up to version 176)
  w.text("");  // model code
  w.integer(0).text("").integer(-1);  // short-sale slot, designated location, exempt code
  w.integer(0).text("").text("").boolean(false).integer(unset_integer).number(unset_number);  // oca type ..
  w.boolean(false).boolean(false).number(unset_number);  // e-trade only, firm quote only, NBBO cap: dead fields
  w.integer(0).number(unset_number).number(unset_number).number(unset_number);  // auction strategy, box order
  w.number(unset_number).number(unset_number);  // stock range
  w.boolean(false);  // override percentage constraints
  w.number(unset_number).integer(unset_integer).text("").number(unset_number);  // volatility, delta neutral
  w.integer(0).integer(unset_integer);  // continuous update, reference price type
  w.number(unset_number).number(unset_number);  // trail stop price, trailing percent
  w.integer(unset_integer).integer(unset_integer).number(unset_number);  // scale order
  w.text("").text("").text("");  // scale table, active start, active stop
  w.text("");  // hedge type
  w.boolean(false);  // opt out of SMART routing
  w.text("").text("");  // clearing account, intent
  w.boolean(false);  // not held
  w.boolean(false);  // no delta-neutral contract
  w.text("");  // algo strategy
  w.text("");  // algo id
  w.boolean(false);  // what-if
  w.text("");  // misc options
  w.boolean(false);  // solicited
  w.boolean(false).boolean(false);  // randomize size, price
  w.integer(0);  // conditions
  w.text("").number(unset_number).number(unset_number).number(unset_number).number(unset_number);  // adjusted
  w.number(unset_number).integer(0);
  w.text("");  // ext operator
  w.text("").text("");  // soft-dollar tier
  w.number(unset_number);  // cash quantity
  w.text("").text("").text("").text("");  // MiFID II decision maker/algo, execution trader/algo
  w.boolean(false);  // don't use auto price for hedge
  w.boolean(false);  // OMS container
  w.boolean(false);  // discretionary up to limit price
  w.text("");        // price management algo: the server's default
  w.integer(unset_integer);  // duration
  w.integer(unset_integer);  // post to ATS
  w.boolean(false);          // auto-cancel parent
  w.text("");  // advanced error override
  w.text("");  // manual order time
  if (server_version >= server_version::kPegBestPegMidOffsets) {
    if (c.exchange == "IBKRATS") w.integer(unset_integer);  // min trade quantity
    if (o.order_type == "PEG BEST") {
      // min compete size, compete against best offset; the offset is unset, so no mid offsets follow
      w.integer(unset_integer).number(unset_number);
    } else if (o.order_type == "PEG MID") {
      w.number(unset_number).number(unset_number);  // mid offset at whole, at half
    }
  }
  return std::move(w).finish();
}

TwsResult<std::string> encode_cancel_order(std::int32_t order_id, std::string_view manual_cancel_time) {
  FieldWriter w("cancelOrder");
  w.integer(out::kCancelOrder).integer(1).integer(order_id).text(manual_cancel_time);
  return std::move(w).finish();
}

TwsResult<std::string> encode_req_matching_symbols(std::int32_t req_id, std::string_view pattern) {
  FieldWriter w("reqMatchingSymbols");
  w.integer(out::kReqMatchingSymbols).integer(req_id).text(pattern);
  return std::move(w).finish();
}

TwsResult<std::string> encode_req_contract_details(std::int32_t req_id, const Contract& c, int server_version) {
  FieldWriter w("reqContractDetails");
  w.integer(out::kReqContractData).integer(8).integer(req_id);
  contract_fields(w, c);
  w.boolean(c.include_expired).text(c.sec_id_type).text(c.sec_id);
  if (server_version >= server_version::kBondIssuerId) w.text(c.issuer_id);
  return std::move(w).finish();
}

TwsResult<std::string> encode_req_mkt_depth(std::int32_t req_id, const Contract& c, std::int32_t rows,
                                            bool smart_depth) {
  FieldWriter w("reqMktDepth");
  w.integer(out::kReqMktDepth).integer(5).integer(req_id);
  contract_fields(w, c);
  w.integer(rows).boolean(smart_depth).text("");  // depth options: none
  return std::move(w).finish();
}

TwsResult<std::string> encode_cancel_mkt_depth(std::int32_t req_id, bool smart_depth) {
  FieldWriter w("cancelMktDepth");
  w.integer(out::kCancelMktDepth).integer(1).integer(req_id).boolean(smart_depth);
  return std::move(w).finish();
}

TwsResult<std::string> encode_req_tick_by_tick(std::int32_t req_id, const Contract& c, std::string_view tick_type,
                                               std::int32_t number_of_ticks, bool ignore_size) {
  FieldWriter w("reqTickByTickData");
  w.integer(out::kReqTickByTickData).integer(req_id);
  contract_fields(w, c);
  w.text(tick_type).integer(number_of_ticks).boolean(ignore_size);
  return std::move(w).finish();
}

TwsResult<std::string> encode_cancel_tick_by_tick(std::int32_t req_id) {
  FieldWriter w("cancelTickByTickData");
  w.integer(out::kCancelTickByTickData).integer(req_id);
  return std::move(w).finish();
}

TwsResult<std::string> encode_req_mkt_data(std::int32_t req_id, const Contract& c, std::string_view generic_ticks,
                                           bool snapshot, bool regulatory_snapshot) {
  FieldWriter w("reqMktData");
  w.integer(out::kReqMktData).integer(11).integer(req_id);
  contract_fields(w, c);
  w.boolean(false);  // no delta-neutral contract
  w.text(generic_ticks).boolean(snapshot).boolean(regulatory_snapshot).text("");  // market data options: none
  return std::move(w).finish();
}

TwsResult<std::string> encode_cancel_mkt_data(std::int32_t req_id) {
  FieldWriter w("cancelMktData");
  w.integer(out::kCancelMktData).integer(2).integer(req_id);
  return std::move(w).finish();
}

}  // namespace orvane::net::tws
