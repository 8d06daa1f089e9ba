#pragma once
// A fake gateway that plays one login: its managed accounts, and fixed answers to the positions, open-orders
// and account-summary requests. Each answer can be cut off by closing the connection instead of its end.
#include <map>
#include <string>
#include <vector>

#include "testkit/tws/fake_tws_gateway.hpp"
#include "testkit/tws/gateway_messages.hpp"

namespace orvane::ibkr::test {

using testkit::tws::Fields;

struct SummaryRow {
  std::string account, tag, value, currency = "USD";
};

struct TwsAccountScript {
  std::string managed_accounts = "DU111";
  std::vector<Fields> positions;
  std::vector<Fields> open_orders;
  std::vector<SummaryRow> summary;
  // The answer after which the gateway hangs up instead of sending the end marker: "61", "16" or "62".
  std::string close_during;
  // When set, the summary request gets this error code on its id instead of rows.
  std::string summary_error_code;
  // A request the gateway answers by hanging up ("92": once the P&L subscription is asked for).
  std::string hang_up_on;
  int next_order_id = 1;
  // Answers to further requests by message id (placeOrder "3", cancelOrder "4", reqPnL "92" ...).
  std::map<std::string, testkit::tws::FakeTwsSession::Responder> more;
};

inline testkit::tws::FakeTwsGateway account_gateway(TwsAccountScript script) {
  using testkit::tws::FakeTwsSession;
  return testkit::tws::FakeTwsGateway([script = std::move(script)](FakeTwsSession& s) {
    if (!s.accept(176, script.managed_accounts, script.next_order_id)) return;
    auto answer = [&](const std::string& request, const std::vector<Fields>& rows, const Fields& end) {
      for (const auto& r : rows) s.send(r);
      if (script.close_during == request) {
        s.close();
      } else {
        s.send(end);
      }
    };
    std::map<std::string, FakeTwsSession::Responder> responders{
        {"17", [&](FakeTwsSession& s, const Fields&) { s.send({"15", "1", script.managed_accounts}); }},
        {"61", [&](FakeTwsSession&, const Fields&) { answer("61", script.positions, {"62", "1"}); }},
        {"16", [&](FakeTwsSession&, const Fields&) { answer("16", script.open_orders, {"53", "1"}); }},
        {"62",
         [&](FakeTwsSession& s, const Fields& f) {
           if (!script.summary_error_code.empty()) {
             return s.send(testkit::tws::error_message(f[2], script.summary_error_code, "Request refused"));
           }
           std::vector<Fields> rows;
           for (const auto& r : script.summary) {
             rows.push_back(testkit::tws::account_summary(f[2], r.account, r.tag, r.value, r.currency));
           }
           answer("62", rows, {"64", "1", f[2]});
         }},
    };
    for (const auto& [id, responder] : script.more) responders[id] = responder;
    if (!script.hang_up_on.empty()) {
      responders[script.hang_up_on] = [](FakeTwsSession& s, const Fields&) { s.close(); };
    }
    s.serve(responders);
  });
}

}  // namespace orvane::ibkr::test
