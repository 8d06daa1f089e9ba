// The fault drills' routes on the stand's control port: POST /fault/<name> sets one fault off at once, on
// what is connected now, and answers {"fault": name}. The faults are those of the fakes themselves:
//   dxtrade-reset     every DXtrade connection, push and REST, ends with a TCP reset
//   dxtrade-stall     DXtrade requests and push handshakes get no answer (until dxtrade-resume); pushes
//                     already open go on with the market unless it is paused too
//   dxtrade-resume
//   tws-drop          every gateway connection ends (tws-reset: with a TCP reset)
//   tws-reset
//   tws-garbage       bytes that are no TWS message on every gateway connection
//   quic-silent       the QUIC market data stops until quic-back; the connections stay up
//   quic-back
//   quic-drop         every QUIC market-data connection is closed
//   websocket-silent  the same for the websocket market data
//   websocket-back
//   websocket-drop    every websocket market-data connection ends with a TCP reset
//   tunnel-drop       every tunnel connection is closed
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

std::map<std::string, std::function<void()>> faults_of(StandFakes& f) {
  return {
      {"dxtrade-reset", [&f] { f.dxtrade.reset_connections(); }},
      {"dxtrade-stall", [&f] { f.dxtrade.stall(); }},
      {"dxtrade-resume", [&f] { f.dxtrade.resume(); }},
      {"tws-drop", [&f] { f.tws.gateway().drop_clients(); }},
      {"tws-reset", [&f] { f.tws.gateway().drop_clients(true); }},
      {"tws-garbage", [&f] { f.tws.gateway().send_garbage(kTwsGarbage); }},
      {"quic-silent", [&f] { f.quic.go_silent(); }},
      {"quic-back", [&f] { f.quic.come_back(); }},
      {"quic-drop", [&f] { f.quic.drop_clients(); }},
      {"websocket-silent", [&f] { f.websocket.go_silent(); }},
      {"websocket-back", [&f] { f.websocket.come_back(); }},
      {"websocket-drop", [&f] { f.websocket.drop_clients(); }},
      {"tunnel-drop",
       [&f] {
         for (std::size_t i = 0; i < f.tunnel.connection_count(); ++i) {
           if (!f.tunnel.close_reason(i)) f.tunnel.drop(i);
         }
       }},
  };
}

}  // namespace

void register_fault_routes(ControlServer& control, StandFakes& fakes) {
  for (auto& [name, fault] : faults_of(fakes)) {
    control.on("POST", "/fault/" + name, [name = name, fault = std::move(fault)](const ControlRequest&) {
      fault();
      return ControlAnswer{200, nlohmann::json{{"fault", name}}};
    });
  }
}

}  // namespace orvane::testkit::stand
