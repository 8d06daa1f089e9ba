// The server's messages this system reads, field by field. Each decoder reads only as far as the last field
// this system uses: the frame length bounds the message, so the later fields of a long message (openOrder,
// contractData) need no reading, and their shapes at other versions do not matter here.
#include <charconv>

#include <fmt/format.h>

#include "net/tws/messages.hpp"
#include "net/tws/protocol.hpp"

namespace orvane::net::tws {

namespace {

using Decoded = runtime::Result<std::variant<Message, UnknownMessage>, TwsError>;

std::int32_t i32(FieldReader& r) { return static_cast<std::int32_t>(r.integer()); }

void position_contract(FieldReader& r, Contract& c) {
  c.con_id = r.integer();
  c.symbol = r.text();
  c.sec_type = r.text();
  c.last_trade_date_or_contract_month = r.text();
  c.strike = r.number();
  c.right = r.text();
  c.multiplier = r.text();
  c.exchange = r.text();
  c.currency = r.text();
  c.local_symbol = r.text();
  c.trading_class = r.text();
}

Message read_open_order(FieldReader& r) {
  // No message version from the order-container version on: the server version stands for it.
  OpenOrder m;
  m.order_id = i32(r);
  position_contract(r, m.contract);
  auto& o = m.order;
  o.action = r.text();
  o.total_quantity = r.decimal().value_or(0);
  o.order_type = r.text();
  o.lmt_price = r.optional_number();
  o.aux_price = r.optional_number();
  o.tif = r.text();
  r.skip();  // oca group
  o.account = r.text();
  r.skip(3);  // open/close, origin, order ref
  m.client_id = i32(r);
  m.perm_id = r.integer();
  o.outside_rth = r.boolean();
  r.skip(3);  // hidden, discretionary amount, good after time
  r.skip();   // shares allocation
  r.skip(4);  // FA group, method, percentage, profile
  r.skip(2);  // model code, good till date
  r.skip(3);  // rule 80A, percent offset, settling firm
  r.skip(3);  // short-sale slot, designated location, exempt code
  r.skip();   // auction strategy
  r.skip(3);  // starting price, stock ref price, delta
  r.skip(2);  // stock range lower, upper
  r.skip();   // display size
  r.skip(5);  // block order, sweep to fill, all or none, min qty, oca type
  r.skip(3);  // e-trade only, firm quote only, NBBO price cap
  r.skip(2);  // parent id, trigger method
  r.skip(2);  // volatility, volatility type
  const bool delta_neutral_order = !r.text().empty();
  r.skip();  // delta-neutral aux price
  if (delta_neutral_order) r.skip(8);  // con id, settling firm, clearing account/intent, open/close, short sale ×3
  r.skip(2);  // continuous update, reference price type
  r.skip(2);  // trail stop price, trailing percent
  r.skip(2);  // basis points, basis points type
  r.skip();   // combo legs description
  const auto legs = r.integer();
  for (std::int64_t i = 0; i < legs && r.ok(); ++i) r.skip(8);
  const auto leg_prices = r.integer();
  for (std::int64_t i = 0; i < leg_prices && r.ok(); ++i) r.skip();
  const auto routing_params = r.integer();
  for (std::int64_t i = 0; i < routing_params && r.ok(); ++i) r.skip(2);
  r.skip(2);  // scale init level size, subs level size
  const auto scale_increment = r.optional_number();
  if (scale_increment && *scale_increment > 0) r.skip(7);
  if (!r.text().empty()) r.skip();  // hedge type, then its parameter
  r.skip();     // opt out of SMART routing
  r.skip(2);    // clearing account, intent
  r.skip();     // not held
  if (r.boolean()) r.skip(3);  // delta-neutral contract: con id, delta, price
  if (!r.text().empty()) {     // algo strategy, then its parameters
    const auto params = r.integer();
    for (std::int64_t i = 0; i < params && r.ok(); ++i) r.skip(2);
  }
  r.skip();  // solicited
  r.skip();  // what-if
  m.state.status = r.text();
  return m;
}

Message read_contract_data(FieldReader& r) {
  ContractDetails m;
  m.req_id = i32(r);
  auto& c = m.contract;
  c.symbol = r.text();
  c.sec_type = r.text();
  c.last_trade_date_or_contract_month = r.text();
  c.strike = r.number();
  c.right = r.text();
  c.exchange = r.text();
  c.currency = r.text();
  c.local_symbol = r.text();
  m.market_name = r.text();
  c.trading_class = r.text();
  c.con_id = r.integer();
  m.min_tick = r.number();
  c.multiplier = r.text();
  r.skip(4);  // order types, valid exchanges, price magnifier, underlying con id
  m.long_name = r.text();
  c.primary_exchange = r.text();
  r.skip();  // contract month
  m.industry = r.text();
  m.category = r.text();
  m.subcategory = r.text();
  m.time_zone_id = r.text();
  m.trading_hours = r.text();
  m.liquid_hours = r.text();
  return m;
}

Message read_symbol_samples(FieldReader& r, int server_version) {
  SymbolSamples m;
  m.req_id = i32(r);
  const auto count = r.integer();
  for (std::int64_t i = 0; i < count && r.ok(); ++i) {
    ContractDescription d;
    d.contract.con_id = r.integer();
    d.contract.symbol = r.text();
    d.contract.sec_type = r.text();
    d.contract.primary_exchange = r.text();
    d.contract.currency = r.text();
    const auto derivatives = r.integer();
    for (std::int64_t k = 0; k < derivatives && r.ok(); ++k) d.derivative_sec_types.emplace_back(r.text());
    if (server_version >= server_version::kBondIssuerId) {
      d.contract.description = r.text();
      d.contract.issuer_id = r.text();
    }
    m.descriptions.push_back(std::move(d));
  }
  return m;
}

Message read_tick_by_tick(FieldReader& r) {
  TickByTick m;
  m.req_id = i32(r);
  m.tick_type = i32(r);
  m.time = r.integer();
  switch (m.tick_type) {
    case 1:
    case 2: {
      m.price = r.number();
      m.size = r.decimal().value_or(0);
      const auto mask = r.integer();
      m.past_limit = (mask & 1) != 0;
      m.unreported = (mask & 2) != 0;
      m.exchange = r.text();
      m.special_conditions = r.text();
      break;
    }
    case 3: {
      m.bid_price = r.number();
      m.ask_price = r.number();
      m.bid_size = r.decimal().value_or(0);
      m.ask_size = r.decimal().value_or(0);
      r.skip();  // bid past low / ask past high mask
      break;
    }
    case 4:
      m.price = r.number();
      break;
    default:
      break;
  }
  return m;
}

std::string_view message_name(int id) {
  switch (id) {
    case in::kTickPrice: return "tickPrice";
    case in::kTickSize: return "tickSize";
    case in::kOrderStatus: return "orderStatus";
    case in::kErrMsg: return "error";
    case in::kOpenOrder: return "openOrder";
    case in::kNextValidId: return "nextValidId";
    case in::kContractData: return "contractData";
    case in::kExecutionData: return "execDetails";
    case in::kMarketDepth: return "updateMktDepth";
    case in::kMarketDepthL2: return "updateMktDepthL2";
    case in::kManagedAccts: return "managedAccounts";
    case in::kTickString: return "tickString";
    case in::kContractDataEnd: return "contractDataEnd";
    case in::kOpenOrderEnd: return "openOrderEnd";
    case in::kCommissionReport: return "commissionReport";
    case in::kPositionData: return "position";
    case in::kPositionEnd: return "positionEnd";
    case in::kAccountSummary: return "accountSummary";
    case in::kAccountSummaryEnd: return "accountSummaryEnd";
    case in::kSymbolSamples: return "symbolSamples";
    case in::kPnl: return "pnl";
    case in::kTickByTick: return "tickByTick";
    default: return "message";
  }
}

std::optional<Message> read_body(int id, FieldReader& r, int server_version) {
  switch (id) {
    case in::kTickPrice: {
      r.skip();  // version
      TickPrice m;
      m.req_id = i32(r);
      m.tick_type = i32(r);
      m.price = r.number();
      m.size = r.decimal();
      return m;
    }
    case in::kTickSize: {
      r.skip();
      TickSize m;
      m.req_id = i32(r);
      m.tick_type = i32(r);
      m.size = r.decimal();
      return m;
    }
    case in::kTickString: {
      r.skip();
      TickString m;
      m.req_id = i32(r);
      m.tick_type = i32(r);
      m.value = r.text();
      return m;
    }
    case in::kOrderStatus: {
      // No message version since the market-cap-price version.
      OrderStatus m;
      m.order_id = i32(r);
      m.status = r.text();
      m.filled = r.decimal().value_or(0);
      m.remaining = r.decimal().value_or(0);
      m.avg_fill_price = r.number();
      m.perm_id = r.integer();
      m.parent_id = i32(r);
      m.last_fill_price = r.number();
      m.client_id = i32(r);
      m.why_held = r.text();
      m.mkt_cap_price = r.number();
      return m;
    }
    case in::kErrMsg: {
      r.skip();
      Notice m;
      m.id = i32(r);
      m.code = i32(r);
      m.message = r.text();
      // Sent from the advanced-order-reject version on; an older-looking message without it still reads.
      if (!r.at_end()) m.advanced_order_reject_json = r.text();
      return m;
    }
    case in::kOpenOrder: return read_open_order(r);
    case in::kNextValidId: {
      r.skip();
      return NextValidId{i32(r)};
    }
    case in::kContractData: return read_contract_data(r);
    case in::kExecutionData: {
      ExecutionData m;
      m.req_id = i32(r);
      m.order_id = i32(r);
      return m;
    }
    case in::kMarketDepth:
    case in::kMarketDepthL2: {
      r.skip();
      DepthRow m;
      m.req_id = i32(r);
      m.position = i32(r);
      if (id == in::kMarketDepthL2) m.market_maker = std::string(r.text());
      m.operation = i32(r);
      m.side = i32(r);
      m.price = r.number();
      m.size = r.decimal().value_or(0);
      if (id == in::kMarketDepthL2) m.is_smart_depth = r.boolean();
      return m;
    }
    case in::kManagedAccts: {
      r.skip();
      ManagedAccounts m;
      const auto list = r.text();
      std::size_t start = 0;
      while (start <= list.size() && !list.empty()) {
        const auto comma = list.find(',', start);
        const auto item = list.substr(start, comma == std::string_view::npos ? list.npos : comma - start);
        if (!item.empty()) m.accounts.emplace_back(item);
        if (comma == std::string_view::npos) break;
        start = comma + 1;
      }
      return m;
    }
    case in::kContractDataEnd: {
      r.skip();
      return ContractDetailsEnd{i32(r)};
    }
    case in::kOpenOrderEnd: return OpenOrderEnd{};
    case in::kCommissionReport: {
      r.skip();
      return CommissionReport{std::string(r.text())};
    }
    case in::kPositionData: {
      r.skip();
      PositionRow m;
      m.account = r.text();
      position_contract(r, m.contract);
      m.position = r.decimal().value_or(0);
      m.avg_cost = r.number();
      return m;
    }
    case in::kPositionEnd: return PositionEnd{};
    case in::kAccountSummary: {
      r.skip();
      AccountSummaryRow m;
      m.req_id = i32(r);
      m.account = r.text();
      m.tag = r.text();
      m.value = r.text();
      m.currency = r.text();
      return m;
    }
    case in::kAccountSummaryEnd: {
      r.skip();
      return AccountSummaryEnd{i32(r)};
    }
    case in::kSymbolSamples: return read_symbol_samples(r, server_version);
    case in::kPnl: {
      Pnl m;
      m.req_id = i32(r);
      m.daily_pnl = r.optional_number();
      m.unrealized_pnl = r.optional_number();
      m.realized_pnl = r.optional_number();
      return m;
    }
    case in::kTickByTick: return read_tick_by_tick(r);
    default: return std::nullopt;
  }
}

std::optional<int> parse_id(std::string_view text) {
  int id = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  if (ec != std::errc{} || p != text.data() + text.size() || text.empty()) return std::nullopt;
  return id;
}

}  // namespace

Decoded decode_message(std::string_view payload, int server_version) {
  FieldReader r(payload);
  const auto id_text = r.text();
  const auto id = parse_id(id_text);
  if (!r.ok() || !id) {
    return runtime::unexpected(TwsError{fmt::format("unreadable message: no message id in \"{}\"", id_text)});
  }
  auto body = read_body(*id, r, server_version);
  if (!body) return std::variant<Message, UnknownMessage>(UnknownMessage{*id});
  if (!r.ok()) {
    return runtime::unexpected(TwsError{fmt::format("unreadable {} message: {}", message_name(*id), r.error())});
  }
  return std::variant<Message, UnknownMessage>(std::move(*body));
}

TwsResult<ServerHello> decode_server_hello(std::string_view payload) {
  FieldReader r(payload);
  ServerHello hello;
  const auto version = parse_id(r.text());
  hello.connection_time = r.text();
  if (!r.ok() || !version) {
    return runtime::unexpected(TwsError{"unreadable handshake answer: no server version"});
  }
  hello.server_version = *version;
  return hello;
}

std::optional<std::int32_t> request_id_of(std::string_view payload) {
  FieldReader r(payload);
  const auto id = parse_id(r.text());
  if (!id) return std::nullopt;
  switch (*id) {
    // Right after the message id.
    case in::kContractData:
    case in::kSymbolSamples:
    case in::kPnl:
    case in::kTickByTick:
    case in::kExecutionData:
      break;
    // After a message version.
    case in::kTickPrice:
    case in::kTickSize:
    case in::kTickString:
    case in::kMarketDepth:
    case in::kMarketDepthL2:
    case in::kContractDataEnd:
    case in::kAccountSummary:
    case in::kAccountSummaryEnd:
    case in::kErrMsg:
      r.skip();
      break;
    default:
      return std::nullopt;
  }
  const auto req = parse_id(r.text());
  if (!r.ok() || !req) return std::nullopt;
  return *req;
}

}  // namespace orvane::net::tws
