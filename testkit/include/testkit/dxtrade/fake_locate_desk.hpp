#pragma once
// The short-locate desk of a FakeDxTradeServer, as the server treats its web client: the three locate calls are
// answered at once, and what follows them comes on the push connection, the way the server reports a locate.
//
//   issue    200 {"status":"PENDING"}, then pushes the new locate order in state PRICE_INQUIRED and, once the
//            desk has priced it, again in state LOCATE_OFFER_RECEIVED with the offer (the whole asked quantity at
//            the desk's rate, valid for a minute). Asking more than the desk's inventory, or a symbol it cannot
//            borrow, is refused in a 200 answer: {"status":"FAILED","message":"…"}.
//   accept   200 {"status":"OK"}, then pushes the order in state LOCATE_OFFER_ACCEPTED; an unknown id is a 400
//            with {"error":"…"}.
//   decline  200 {"status":"OK"}, then pushes a SHORT_LOCATE_UPDATE with status DECLINED (the server's locate
//            orders have no declined state); an unknown id is a 400 with {"error":"…"}.
//
// The desk's push session replaces the server's: it sends the tracking id, the account (paper) and the
// SHORT_LOCATE_DESTINATIONS list, then relays the desk's pushes until the client closes or the server stops.
//
//   FakeDxTradeServer server(tls);
//   FakeLocateDesk desk(server, {.account_id = "D1"});
//   ... connect, request_short_locate("AAPL", 100, "LOCATE1") ...
//   desk.wait_for_pushes(2);
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "testkit/dxtrade/fake_dxtrade_server.hpp"

namespace orvane::testkit::dxtrade {

class FakeLocateDesk {
 public:
  struct Options {
    std::string account_id = "D1";
    std::vector<std::string> destinations{"LOCATE1", "LOCATE2"};
    std::int64_t inventory = 10'000;  // per request
    double rate_per_share = 0.015;
    std::vector<std::string> no_borrow;  // symbols the desk refuses
    std::int64_t first_order_id = 5001;
  };

  FakeLocateDesk(FakeDxTradeServer& server, Options options);
  ~FakeLocateDesk();
  FakeLocateDesk(const FakeLocateDesk&) = delete;
  FakeLocateDesk& operator=(const FakeLocateDesk&) = delete;

  // The push messages the desk has sent so far (each the JSON text of one envelope), in order.
  std::vector<std::string> pushed() const;
  bool wait_for_pushes(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace orvane::testkit::dxtrade
