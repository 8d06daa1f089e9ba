// Garbage on every socket the app reads whose framing survives it: the DXtrade push channel, the gateway,
// the QUIC market data (datagrams and streams) and the websocket market data. What cannot be read is
// dropped, the message after it reaches the page, nobody tells the page of a lost connection, and the app
// answers it. (Bytes that break the framing itself end the connection: see the DXtrade and gateway drills.)
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <memory>

#include "drills/drill_fixture.hpp"
#include "drills/paper_gateway.hpp"
#include "testkit/dxtrade/fake_dxtrade_server.hpp"
#include "testkit/market_data/ws_market_data_service.hpp"
#include "testkit/quic/fake_market_data_service.hpp"

namespace orvane::app::testing {
namespace {

namespace kit = testkit::kit;
using namespace std::chrono_literals;
using testkit::FakeFrame;

// One socket: `start` brings up its peer and connects the app to it, the peer sending garbage and then one
// good message; `good_seen` tells whether that message has reached the page. The peer lives in what
// `start` returns.
struct Case {
  const char* socket;
  std::function<std::shared_ptr<void>()> start;
  std::function<bool()> good_seen;
};

class GarbageDrillTest : public DrillTest {
 protected:
  bool order_shown(const std::string& order_id) {
    auto s = snapshot();
    if (!s) return false;
    for (const auto& o : s->orders) {
      if (o.orderId == order_id) return true;
    }
    return false;
  }
  // The ladder the page last drew has a level on each side.
  bool both_sides_shown() {
    auto last = sink->last("depth-update");
    if (!last) return false;
    const auto ladder = nlohmann::json::parse(last->payload);
    return ladder["bids"].size() == 1 && ladder["asks"].size() == 1;
  }

  std::shared_ptr<void> dxtrade_push() {
    auto server = std::make_shared<testkit::dxtrade::FakeDxTradeServer>(kit::ServerTls::from(ca().server()));
    auto connected = std::make_shared<std::promise<void>>();
    server->on_push([raw = server.get(), after = connected->get_future().share()](kit::WsPeer& peer, std::size_t n) {
      peer.send_text(testkit::dxtrade::tracking_frame("3b7c2e0a-5d7f-4c1e-9a0b-1f2e3d4c5b6a"));
      peer.send_text(testkit::dxtrade::push_frame({testkit::dxtrade::accounts_message("D1", true)}));
      after.wait_for(10s);
      peer.send_text("\x01\x02 not atmosphere at all {{{");
      peer.send_text(testkit::dxtrade::push_frame({"{\"type\":", "[1,2", "}", "\u00e9\u00e9"}));
      peer.send_binary(std::string("\x00\x01\x02", 3));
      peer.send_text(testkit::dxtrade::push_frame({testkit::dxtrade::push_message(
          "ORDERS", R"([{"orderId":9001,"status":"WORKING","account":"D1"}])", "D1")}));
      raw->hold(peer, n);
    });
    use_dxtrade(server->base_url());
    EXPECT_TRUE(call("connect_broker"));
    connected->set_value();
    return server;
  }

  std::shared_ptr<void> gateway() {
    auto gw = std::make_shared<testkit::tws::FakeTwsGateway>(
        paper_script([](testkit::tws::FakeTwsSession& s, const std::atomic<bool>&) {
          // Well framed, but no message TWS sends: an unknown id, an order status whose numbers are words,
          // an open order cut short, and fields that are not text.
          s.send({"9999", "1", "x"});
          s.send({"3", "seventy-seven", "Filled", "ten"});
          s.send({"5", "77"});
          s.send_raw(testkit::tws::frame_fields({"\xff\xfe\x01", "\x7f"}));
          testkit::tws::OpenOrderFixture o;
          o.order_id = 77;
          o.account = "DU111";
          o.status = "Submitted";
          s.send(testkit::tws::open_order(o));
        }));
    use_ibkr(gw->address());
    EXPECT_TRUE(call("connect_broker"));
    return gw;
  }

  std::shared_ptr<void> quic(FakeFrame::Via via) {
    FakeFrame garbage;
    garbage.via = via;
    garbage.raw = std::string("\xc1\xff\x00 not msgpack", 14);
    FakeFrame cut = FakeFrame::depth(1, "ask", 10.75, 300, via);
    cut.raw = std::string("\x85\xa3seq\x02", 6);  // a map that promises five entries and ends after one
    testkit::FakeConnectionScript script{.frames = {FakeFrame::depth(0, "bid", 10.5, 200, via), garbage, cut,
                                                    FakeFrame::depth(0, "ask", 10.75, 300, via)}};
    auto started = testkit::FakeMarketDataService::start(rt, ca(), {script});
    EXPECT_TRUE(started) << (started ? "" : started.error());
    auto service = std::make_shared<testkit::FakeMarketDataService>(std::move(*started));
    use_market_data("quic", service->url());
    EXPECT_EQ(error_of(call("connect_l2", {{"symbol", "AAPL"}, {"depth", 10}})), kOk);
    return service;
  }

  std::shared_ptr<void> websocket() {
    testkit::WsServiceScript script{{testkit::WsAwaitCommand{"subscribe"},
                                     testkit::WsServiceFrame::depth(0, "bid", 10.5, 200),
                                     testkit::WsSendBinary{std::string("\xc1\xff\x00 not msgpack", 14)},
                                     testkit::WsSendText{"\x01 not json {"}, testkit::WsSendText{R"({"type":42})"},
                                     testkit::WsServiceFrame::depth(0, "ask", 10.75, 300)}};
    auto service = std::make_shared<testkit::WsMarketDataService>(std::vector<testkit::WsServiceScript>{script},
                                                                  kit::ServerTls::from(ca().server()));
    use_market_data("ws", service->url());
    EXPECT_EQ(error_of(call("connect_l2", {{"symbol", "AAPL"}, {"depth", 10}})), kOk);
    return service;
  }
};

TEST_F(GarbageDrillTest, WhatCannotBeReadIsDroppedAndTheNextMessageReachesThePage) {
  for (const auto& c : {
           Case{"DXtrade push", [this] { return dxtrade_push(); }, [this] { return order_shown("9001"); }},
           Case{"TWS", [this] { return gateway(); }, [this] { return order_shown("2001:77"); }},
           Case{"QUIC datagram", [this] { return quic(FakeFrame::Via::Datagram); }, [this] { return both_sides_shown(); }},
           Case{"QUIC stream", [this] { return quic(FakeFrame::Via::Stream); }, [this] { return both_sides_shown(); }},
           Case{"websocket feed", [this] { return websocket(); }, [this] { return both_sides_shown(); }},
       }) {
    SCOPED_TRACE(c.socket);
    sink->clear();
    auto peer = c.start();
    EXPECT_TRUE(testkit::eventually(c.good_seen, kToldWithin));
    for (const char* status : {"connection-status", "l2-connection-status"}) {
      for (const auto& e : sink->events_named(status)) {
        const auto told = nlohmann::json::parse(e.payload);
        // The connect's own word that the session before it has gone.
        if (told.value("connecting", false)) continue;
        EXPECT_EQ(told["connected"], true) << status << " " << e.payload;
      }
    }
    auto answer = call("get_trading_state");
    EXPECT_TRUE(answer) << answer.error();
    EXPECT_EQ(error_of(call("disconnect_l2")), kOk);
    EXPECT_EQ(error_of(call("disconnect_broker")), kOk);
  }
}

}  // namespace
}  // namespace orvane::app::testing
