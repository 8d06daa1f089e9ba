#pragma once
// Messages as a TWS server sends them at server version 176, written out field by field from the protocol
// documentation, for the fake gateway's scripts and the decoders' fixtures.
#include <string>
#include <vector>

#include "testkit/tws/fake_tws_gateway.hpp"

namespace orvane::testkit::tws {

struct OpenOrderFixture {
  int order_id = 11;
  std::string con_id = "265598";
  std::string symbol = "AAPL";
  std::string action = "SELL";
  std::string quantity = "100";
  std::string order_type = "LMT";
  std::string lmt_price = "190.25";
  std::string tif = "GTC";
  std::string account = "DU123";
  std::string client_id = "2001";
  std::string perm_id = "1234567";
  std::string status = "PreSubmitted";
  // Fields whose value makes more fields follow.
  std::string delta_neutral_order_type;
  std::string scale_price_increment;
  std::string algo_strategy;
};

// openOrder (5): every field up to the order state, then a plausible tail of margin and commission fields.
Fields open_order(const OpenOrderFixture& o);

// orderStatus (3) without message version: id, status, filled, remaining, average fill price, perm id,
// parent id, last fill price, client id, why held, market cap price. The client and perm id are those of
// OpenOrderFixture's order unless given.
Fields order_status(int order_id, const std::string& status, const std::string& filled = "0",
                    const std::string& remaining = "100", const std::string& avg_fill_price = "0",
                    const std::string& client_id = "2001", const std::string& perm_id = "1234567");

// position (61), message version 3.
Fields position(const std::string& account, const std::string& con_id, const std::string& symbol,
                const std::string& quantity, const std::string& avg_cost);

// accountSummary (63), version 1.
Fields account_summary(const std::string& req_id, const std::string& account, const std::string& tag,
                       const std::string& value, const std::string& currency = "USD");

// error (4), version 2, with the empty advanced-reject text of our versions.
Fields error_message(const std::string& id, const std::string& code, const std::string& text);

// TWS's refusal of an order: error 201 on the order's id, "Order rejected - reason:" and the reason.
Fields order_rejected(int order_id, const std::string& reason);

// pnl (94): request id, daily, unrealized and realized P&L; TWS writes an unset value as the largest double.
inline constexpr const char* kUnsetDouble = "1.7976931348623157E308";
Fields pnl(const std::string& req_id, const std::string& daily, const std::string& unrealized = kUnsetDouble,
           const std::string& realized = kUnsetDouble);

struct SymbolSampleFixture {
  std::string con_id = "265598";
  std::string symbol = "AAPL";
  std::string sec_type = "STK";
  std::string primary_exchange = "NASDAQ";
  std::string currency = "USD";
  std::string description = "APPLE INC";
};
// symbolSamples (79) at server version 176: each contract with no derivative types, its description and an
// empty issuer id.
Fields symbol_samples(const std::string& req_id, const std::vector<SymbolSampleFixture>& samples);

struct ContractDetailsFixture {
  std::string con_id = "265598";
  std::string symbol = "AAPL";
  std::string sec_type = "STK";
  std::string currency = "USD";
  std::string min_tick = "0.01";
  std::string multiplier;
  std::string long_name = "APPLE INC";
  std::string trading_hours = "20261216:0400-20261216:2000;20261217:0400-20261217:2000";
};
// contractData (10) at server version 176, without message version, for a SMART-routed contract.
Fields contract_details(const std::string& req_id, const ContractDetailsFixture& d);

// Answers a connected client as an account with nothing in it until the client hangs up: managed accounts
// (17) with `account`, and positions (61), open orders (16) and the account summary (62) with their end alone.
void serve_empty_account(FakeTwsSession& s, const std::string& account);

}  // namespace orvane::testkit::tws
