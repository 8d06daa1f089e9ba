// A server that reads a request and then drops its connection without answering: every call that changes
// something at the server reaches it once, and the trader is told that it may stand.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "debug_capture.hpp"
#include "rest_broker_fixture.hpp"

namespace orvane::dxtrade::testing {
namespace {

using Action = kit::Reply::Action;

constexpr const char* kLost = "The connection was lost before the server answered";

// A whole-position close of +100, as the close hotkey sends it.
core::OrderRequest sell_100() {
  return {.symbol = "AAPL", .side = "SELL", .order_type = "MARKET", .quantity = 100, .tif = "DAY",
          .position_effect = "CLOSING"};
}

class SentOnceTest : public DxRestTest {};

TEST_F(SentOnceTest, ACallTheServerReadIsNotSentAgainWhenItsKeptConnectionDrops) {
  const std::string lost = std::string("HTTP error: ") + kLost;
  struct Case {
    const char* name;
    bool warm;  // a call made first, so that the one under test finds a kept connection
    const char* dropped;  // the path whose next request the server drops
    std::function<std::string(DxTradeBroker&)> press;  // the error text, or "done"
    std::vector<std::pair<const char*, std::size_t>> read;  // requests the server read, by path
    std::string error;
  };
  const auto text = [](const auto& done) { return done ? std::string("done") : done.error().to_string(); };
  const std::vector<Case> cases{
      // The pre-check is answered; the order is read and dropped.
      {"order", false, "/api/orders/single", [&](DxTradeBroker& b) { return text(b.place_order(sell_100())); },
       {{"/api/prospectiveMetrics/orders/single", 1}, {"/api/orders/single", 1}},
       lost + ": the order may have been placed; check the orders before sending it again"},
      {"order after a read", true, "/api/orders/single", [&](DxTradeBroker& b) { return text(b.place_order(sell_100())); },
       {{"/api/prospectiveMetrics/orders/single", 1}, {"/api/orders/single", 1}},
       lost + ": the order may have been placed; check the orders before sending it again"},
      // The pre-check changes nothing: on a kept connection that dies under it, it is sent again on a new one, and
      // the order follows. On a connection of its own nothing can be told of it, and the order is not sent.
      {"pre-check on a kept connection", true, "/api/prospectiveMetrics/orders/single",
       [&](DxTradeBroker& b) { return text(b.place_order(sell_100())); },
       {{"/api/prospectiveMetrics/orders/single", 2}, {"/api/orders/single", 1}}, "done"},
      {"pre-check on a new connection", false, "/api/prospectiveMetrics/orders/single",
       [&](DxTradeBroker& b) { return text(b.place_order(sell_100())); },
       {{"/api/prospectiveMetrics/orders/single", 1}, {"/api/orders/single", 0}},
       "HTTP error: Order not sent: the pre-check failed: " + std::string(kLost)},
      {"cancel", true, "/api/orders/cancel", [&](DxTradeBroker& b) { return text(b.cancel_order("D1", "chain-1")); },
       {{"/api/orders/cancel", 1}}, lost + ": the order may have been cancelled; check the orders"},
      {"close", true, "/api/positions/close", [&](DxTradeBroker& b) { return text(b.close_position("PC 1", "AAPL")); },
       {{"/api/positions/close", 1}},
       lost + ": the close may have been carried out; check the positions before closing again"},
      {"locate", true, "/api/shortlocate/issue", [&](DxTradeBroker& b) { return text(b.request_short_locate("AAPL", 100, "DESK")); },
       {{"/api/shortlocate/issue", 1}}, "HTTP error: Short locate issue failed: " + std::string(kLost)},
      {"account switch", true, "/api/accounts/switch", [&](DxTradeBroker& b) { return text(b.switch_account("D2")); },
       {{"/api/accounts/switch", 1}}, lost},
      // A read changes nothing: libcurl may send it again on a new connection, which the server answers.
      {"symbol search", true, "/api/suggest/multiasset", [&](DxTradeBroker& b) { return text(b.search_symbols("AAPL")); },
       {{"/api/suggest/multiasset", 2}}, "done"},
  };
  for (const auto how : {Action::Close, Action::Reset}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (how == Action::Close ? ", closed" : ", reset"));
      FakeDxTradeServer fake(tls());
      for (const auto* path : {"/api/prospectiveMetrics/orders/single", "/api/orders/single", "/api/positions/close",
                               "/api/shortlocate/issue"}) {
        fake.on("POST", path, [](const kit::RecordedRequest&) { return kit::Reply::text(200, R"({"orderId":"1"})"); });
      }
      fake.on("DELETE", "/api/orders/cancel", [](const kit::RecordedRequest&) { return kit::Reply::text(200, "{}"); });
      fake.on("GET", "/api/suggest/multiasset", [](const kit::RecordedRequest&) { return kit::Reply::text(200, "[]"); });
      auto b = make_broker("D1", fake.base_url());
      StderrCapture quiet;
      if (c.warm) (void)b->get_instrument_info("MSFT");
      fake.drop_next_request_to(c.dropped, how);

      EXPECT_EQ(c.press(*b), c.error);
      for (const auto& [path, n] : c.read) EXPECT_EQ(fake.requests_to(path).size(), n) << path;
    }
  }
}

// The server's keep-alive time-out ends its idle connections, the way web servers do: close_notify and FIN (which
// the HTTP client's own check takes for a live connection), a bare FIN, or a reset; or the server resumes no TLS
// session, or closes after every answer. Each call that changes something, made after such an idle spell, is read
// once and answered, spell after spell.
TEST_F(SentOnceTest, EachChangeAfterTheServerClosedItsIdleConnectionsIsReadOnceAndAnswered) {
  struct Case {
    const char* name;
    std::function<bool(DxTradeBroker&)> press;  // true when answered as done
    std::vector<const char*> read;             // each read once per press
  };
  const std::vector<Case> cases{
      {"order", [](DxTradeBroker& b) { return b.place_order(sell_100()).has_value(); },
       {"/api/prospectiveMetrics/orders/single", "/api/orders/single"}},
      {"cancel", [](DxTradeBroker& b) { return b.cancel_order("D1", "chain-1").has_value(); }, {"/api/orders/cancel"}},
      {"close", [](DxTradeBroker& b) { return b.close_position("PC 1", "AAPL").has_value(); }, {"/api/positions/close"}},
      {"account switch", [](DxTradeBroker& b) { return b.switch_account("D1").has_value(); }, {"/api/accounts/switch"}},
      {"locate", [](DxTradeBroker& b) { return b.request_short_locate("AAPL", 100, "DESK").has_value(); },
       {"/api/shortlocate/issue"}},
      {"quote subscription", [](DxTradeBroker& b) { return b.subscribe_quotes({"AAPL"}).has_value(); },
       {"/api/instruments/subscribeInstrumentSymbols", "/api/marketdata"}},
      {"depth subscription", [](DxTradeBroker& b) { return b.subscribe_depth({"AAPL"}, {}).has_value(); },
       {"/api/marketdepth"}},
      {"time and sales subscription",
       [](DxTradeBroker& b) { return b.subscribe_time_and_sales({"AAPL"}, {}).has_value(); }, {"/api/timeandsale"}},
  };
  struct Server {
    const char* name;
    kit::IdleEnd end = kit::IdleEnd::CloseNotifyAndFin;
    bool resumes = true;
    bool closes_after_each_answer = false;
  };
  const std::vector<Server> servers{
      {"close_notify and FIN"},
      {"FIN", kit::IdleEnd::Fin},
      {"reset", kit::IdleEnd::Reset},
      {"no TLS resumption", kit::IdleEnd::CloseNotifyAndFin, false},
      {"Connection: close on every answer", kit::IdleEnd::CloseNotifyAndFin, true, true},
  };
  for (const auto& sv : servers) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(sv.name) + ", " + c.name);
      auto server_tls = tls();
      server_tls.resume_sessions = sv.resumes;
      FakeDxTradeServer fake(server_tls);
      const auto ok = [&sv](const kit::RecordedRequest&) {
        auto reply = kit::Reply::text(200, R"({"orderId":"1"})");
        if (sv.closes_after_each_answer) reply.header("Connection", "close");
        return reply;
      };
      for (const auto* path : {"/api/prospectiveMetrics/orders/single", "/api/orders/single", "/api/positions/close",
                               "/api/shortlocate/issue"}) {
        fake.on("POST", path, ok);
      }
      fake.on("DELETE", "/api/orders/cancel", ok);
      fake.on("POST", "/api/accounts/switch", ok);
      for (const auto* path : {"/api/instruments/subscribeInstrumentSymbols", "/api/marketdata", "/api/marketdepth",
                               "/api/timeandsale"}) {
        fake.on("PUT", path, ok);
      }
      auto b = make_broker("D1", fake.base_url());
      StderrCapture quiet;
      for (std::size_t spell = 1; spell <= 3; ++spell) {
        SCOPED_TRACE(spell);
        (void)b->get_instrument_info("MSFT");  // leaves a kept connection for the spell to close
        const std::size_t closed = fake.close_idle_connections(sv.end);
        if (!sv.closes_after_each_answer) {
          EXPECT_GE(closed, 1u);
        }
        EXPECT_TRUE(c.press(*b));
        for (const auto* path : c.read) EXPECT_EQ(fake.requests_to(path).size(), spell) << path;
      }
    }
  }
}

}  // namespace
}  // namespace orvane::dxtrade::testing
