#pragma once
// Everything the stand runs, for the code that adds routes to its control port (the fault drills among
// them): the market, the fakes of every peer (and the stand's faces on them) and the switch that pauses the market.
#include <atomic>

#include "runtime/runtime.hpp"
#include "stand/dxtrade_face.hpp"
#include "stand/scripted_market.hpp"
#include "stand/tws_face.hpp"
#include "testkit/dxtrade/fake_dxtrade_server.hpp"
#include "testkit/market_data/ws_market_data_service.hpp"
#include "testkit/quic/fake_market_data_service.hpp"
#include "testkit/test_ca.hpp"
#include "testkit/tunnel/fake_tunnel_server.hpp"

namespace orvane::testkit::stand {

class ControlServer;

struct StandFakes {
  runtime::Runtime& rt;
  TestCa& ca;
  ScriptedMarket& market;
  std::atomic<bool>& paused;
  dxtrade::FakeDxTradeServer& dxtrade;
  DxtradeFace& dx;  // the stand's answers on that server: its order desk, locates, subscriptions
  TwsFace& tws;
  FakeMarketDataService& quic;
  WsMarketDataService& websocket;
  FakeTunnelServer& tunnel;
};

// The one place where routes of a file of their own join the control port (the stand calls it once, after
// its own routes, before it says it is ready). Defined where those routes live; without such a file the
// stand has only its own.
void register_fault_routes(ControlServer& control, StandFakes& fakes);

}  // namespace orvane::testkit::stand
