// The gateway failing under a connected app: the socket dropped or reset, and bytes on it that are no TWS
// message. Each drill ends with the page told and the app still answering it.
#include <gtest/gtest.h>

#include <functional>

#include "drills/drill_fixture.hpp"
#include "drills/paper_gateway.hpp"

namespace orvane::app::testing {
namespace {

const nlohmann::json kConnected = {{"connected", true}, {"account", "DU111"}, {"status", "IBKR: Connected"}};

class IbkrDrillTest : public DrillTest {
 protected:
  IbkrDrillTest() { use_ibkr(gateway.address()); }

  testkit::tws::FakeTwsGateway gateway = paper_gateway();
};

TEST_F(IbkrDrillTest, ALostGatewayIsToldAndTheNextConnectWorks) {
  struct Case {
    const char* name;
    std::function<void(testkit::tws::FakeTwsGateway&)> fault;
  };
  for (const auto& c : {
           Case{"socket dropped", [](auto& g) { g.drop_clients(); }},
           Case{"TCP reset", [](auto& g) { g.drop_clients(true); }},
           // A length past anything TWS sends: the stream cannot be framed on, so it is as good as gone.
           Case{"a frame too long", [](auto& g) { g.send_garbage(std::string("\xff\xff\xff\xf0junk", 8)); }},
       }) {
    SCOPED_TRACE(c.name);
    drill_lost_connection(kConnected, [&] { c.fault(gateway); });
  }
}

}  // namespace
}  // namespace orvane::app::testing
