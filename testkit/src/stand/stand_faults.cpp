// The fault drills' routes on the stand's control port: POST /fault/<name> sets one fault off at once, on
// what is connected now, and answers {"fault": name}. The faults are those of the fakes themselves:
//   dxtrade-close     every DXtrade push connection sends a Close and ends
//   dxtrade-reset     every DXtrade connection, push and REST, ends with a TCP reset
//   dxtrade-garbage   a push frame of parts that are no message, on every push connection
//   dxtrade-broken    bytes that are no websocket frame on every push connection
//   dxtrade-stall     DXtrade requests and push handshakes get no answer (until dxtrade-resume); pushes
//                     already open answer no Ping, and go on with the market unless it is paused too
//   dxtrade-stall-orders  new orders, cancels and position closes are held unanswered (until dxtrade-resume;
//                     GET /state counts them as dxtrade.orders_held) while the pre-check, the reads and the
//                     push answer; carried out when they resume
//   dxtrade-resume
//   tws-drop          every gateway connection ends (tws-reset: with a TCP reset)
//   tws-reset
//   tws-garbage       bytes that are no TWS message on every gateway connection
//   tws-stall         the gateway answers nothing and sends nothing, its connections open (until tws-resume)
//   tws-resume
//   tws-reject-next   the next order placed on the gateway is refused with TWS's error 201 alone
//   quic-silent       the QUIC market-data service sends and answers nothing until quic-back, a new
//                     connection's authorisation neither, so no book greets it; the connections stay up
//   quic-back
//   quic-drop         every QUIC market-data connection is closed
//   quic-down         the QUIC market-data service is down: its connections are closed, and every new one is
//                     closed at once, until quic-up
//   quic-up
//   quic-garbage      a frame that does not decode, to every QUIC connection of each symbol
//   websocket-silent  the same for the websocket market data
//   websocket-back
//   websocket-drop    every websocket market-data connection ends with a TCP reset
//   websocket-down    the same for the websocket service, whose handshakes are refused with 503 until
//                     websocket-up
//   websocket-up
//   websocket-garbage a binary message that does not decode on every websocket connection
//   tunnel-drop       every tunnel connection is closed
//   dxtrade-live-switch  the DXtrade server moves the session on its own onto a live account of the login
#include <functional>
#include <map>
#include <string>
#include <utility>

#include "stand/control_server.hpp"
#include "stand/stand_fakes.hpp"

namespace orvane::testkit::stand {

namespace {

// A length prefix past anything TWS sends: the client cannot frame the stream on.
const std::string kTwsGarbage("\xff\xff\xff\xf0junk", 8);
// Neither MessagePack nor anything else.
const std::string kFrameGarbage("\xc1\xff\x00 not a frame", 14);

void quic_garbage(StandFakes& f) {
  for (const auto& symbol : f.market.symbols()) {
    FakeFrame garbage = FakeFrame::depth(0, "bid", 1.0, 1, FakeFrame::Via::Stream);
    garbage.raw = kFrameGarbage;
    (void)f.quic.publish(symbol, garbage);
  }
}

// TWS's wording of a margin refusal, after its "Order rejected - reason:".
const char kTwsRefusal[] =
    "YOUR ORDER IS NOT ACCEPTED. IN ORDER TO OBTAIN THE DESIRED POSITION YOUR EQUITY WITH LOAN VALUE MUST EXCEED "
    "THE INITIAL MARGIN";

void add_order_refusals(std::map<std::string, std::function<void()>>& faults, StandFakes& f) {
  faults.emplace("tws-reject-next", [&f] { f.tws.refuse_next_order(kTwsRefusal); });
}

std::map<std::string, std::function<void()>> faults_of(StandFakes& f) {
  auto faults = std::map<std::string, std::function<void()>>{
      {"dxtrade-close", [&f] { f.dxtrade.close_push(); }},
      {"dxtrade-reset", [&f] { f.dxtrade.reset_connections(); }},
      {"dxtrade-garbage", [&f] { f.dxtrade.send_garbage("12|\x01not json|{{{|"); }},
      {"dxtrade-broken", [&f] { f.dxtrade.send_garbage("HTTP/1.1 502 Bad Gateway\r\n\r\n", true); }},
      {"dxtrade-stall", [&f] { f.dxtrade.stall(); }},
      {"dxtrade-stall-orders", [&f] { f.dx.stall_orders(); }},
      {"dxtrade-resume",
       [&f] {
         f.dxtrade.resume();
         f.dx.resume_orders();
       }},
      {"tws-drop", [&f] { f.tws.gateway().drop_clients(); }},
      {"tws-reset", [&f] { f.tws.gateway().drop_clients(true); }},
      {"tws-garbage", [&f] { f.tws.gateway().send_garbage(kTwsGarbage); }},
      {"tws-stall", [&f] { f.tws.gateway().stall(); }},
      {"tws-resume", [&f] { f.tws.gateway().resume(); }},
      {"quic-silent", [&f] { f.quic.go_silent(); }},
      {"quic-back", [&f] { f.quic.come_back(); }},
      {"quic-drop", [&f] { f.quic.drop_clients(); }},
      {"quic-down", [&f] { f.quic.go_down(); }},
      {"quic-up", [&f] { f.quic.come_up(); }},
      {"quic-garbage", [&f] { quic_garbage(f); }},
      {"websocket-silent", [&f] { f.websocket.go_silent(); }},
      {"websocket-back", [&f] { f.websocket.come_back(); }},
      {"websocket-drop", [&f] { f.websocket.drop_clients(); }},
      {"websocket-down", [&f] { f.websocket.go_down(); }},
      {"websocket-up", [&f] { f.websocket.come_up(); }},
      {"websocket-garbage", [&f] { f.websocket.send_garbage(kFrameGarbage); }},
      {"tunnel-drop",
       [&f] {
         for (std::size_t i = 0; i < f.tunnel.connection_count(); ++i) {
           if (!f.tunnel.close_reason(i)) f.tunnel.drop(i);
         }
       }},
  };
  add_order_refusals(faults, f);
  return faults;
}

}  // namespace

void register_fault_routes(ControlServer& control, StandFakes& fakes) {
  for (auto& [name, fault] : faults_of(fakes)) {
    control.on("POST", "/fault/" + name, [name = name, fault = std::move(fault)](const ControlRequest&) {
      fault();
      return ControlAnswer{200, nlohmann::json{{"fault", name}}};
    });
  }

  // Not a failure of the fake but a move the server may make on its own, which the client must not follow
  // into live trading.
  control.on("POST", "/fault/dxtrade-live-switch", [&fakes](const ControlRequest&) {
    fakes.dx.move_to_live_account();
    return ControlAnswer{200, nlohmann::json{{"fault", "dxtrade-live-switch"}}};
  });
}

}  // namespace orvane::testkit::stand
