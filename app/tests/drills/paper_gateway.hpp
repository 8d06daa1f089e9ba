#pragma once
// A gateway with one paper account, DU111, and nothing in it, that answers the connect's requests; with a
// `feed`, that function runs beside the session once the connect's requests are answered (it is told when
// the session has ended), to push what the drill needs while the app is connected.
#include <atomic>
#include <functional>
#include <thread>
#include <utility>

#include "testkit/tws/fake_tws_gateway.hpp"
#include "testkit/tws/gateway_messages.hpp"

namespace orvane::app::testing {

using Feed = std::function<void(testkit::tws::FakeTwsSession&, const std::atomic<bool>& ended)>;

inline testkit::tws::FakeTwsGateway::Script paper_script(Feed feed = {}) {
  using testkit::tws::FakeTwsSession;
  using testkit::tws::Fields;
  return [feed = std::move(feed)](FakeTwsSession& s) {
    if (!s.accept(176, "DU111", 50)) return;
    std::atomic<bool> ended{false};
    std::thread feeding;
    const auto start_feed = [&] {
      if (feed && !feeding.joinable()) feeding = std::thread([&] { feed(s, ended); });
    };
    s.serve({
        {"17", [](FakeTwsSession& s, const Fields&) { s.send({"15", "1", "DU111"}); }},
        {"61", [](FakeTwsSession& s, const Fields&) { s.send({"62", "1"}); }},
        {"16", [](FakeTwsSession& s, const Fields&) { s.send({"53", "1"}); }},
        {"62",
         [](FakeTwsSession& s, const Fields& f) {
           s.send(testkit::tws::account_summary(f.at(2), "DU111", "NetLiquidation", "1000"));
           s.send({"64", "1", f.at(2)});
         }},
        // The profit-and-loss request is the connect's last.
        {"92", [&](FakeTwsSession&, const Fields&) { start_feed(); }},
    });
    ended = true;
    if (feeding.joinable()) feeding.join();
  };
}

inline testkit::tws::FakeTwsGateway paper_gateway(Feed feed = {}) {
  return testkit::tws::FakeTwsGateway(paper_script(std::move(feed)));
}

}  // namespace orvane::app::testing
