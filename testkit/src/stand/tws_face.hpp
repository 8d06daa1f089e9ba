#pragma once
// The stand's TWS gateway: one paper account, positions, open orders, the account summary and P&L from the
// stand's order desk, orders accepted and filled against the scripted market, and the market itself on the
// depth, tick-by-tick and market-data subscriptions a client opens.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "stand/order_desk.hpp"
#include "stand/scripted_market.hpp"
#include "testkit/tws/fake_tws_gateway.hpp"

namespace orvane::testkit::stand {

class TwsFace {
 public:
  static constexpr const char* kAccount = "DU123456";

  explicit TwsFace(ScriptedMarket& market);
  ~TwsFace();
  TwsFace(const TwsFace&) = delete;
  TwsFace& operator=(const TwsFace&) = delete;

  std::string address() const { return gateway_.address(); }
  int port() const { return gateway_.port(); }
  OrderDesk& desk() { return desk_; }
  tws::FakeTwsGateway& gateway() { return gateway_; }

  // Sends the market's changes to every subscription they concern; `on_sent` (when given) runs with the
  // wall-clock time just before the first of them is written.
  void publish(const std::vector<MarketEvent>& events,
               const std::function<void(std::chrono::system_clock::time_point)>& on_sent = nullptr);
  // The P&L of the positions at the market's prices, to every connection that asked for it.
  void tick();
  // Tells every connection of an order the desk took outside any request (one preloaded, say): an order
  // placed in TWS by hand.
  void announce(const DeskOrder& o) { broadcast_order(o); }
  // The trader cancels the order in TWS itself; TWS tells the client that placed it, if that client is still
  // connected. False when no order of that id works.
  bool cancel_in_tws(const std::string& id) { return desk_.cancel(id).has_value(); }
  // TWS's listings of the open orders leave out the working order `id` until it reports it again: one of its
  // clients then takes it for ended. False when no order of that id works.
  bool leave_out_of_listings(const std::string& id);
  // TWS reports the working order `id` again (its open order and status) to the client that placed it, and its
  // listings name it once more. False when no order of that id works.
  bool report_again(const std::string& id);
  // The next order placed on any connection is refused as TWS refuses an order it will not take: error 201
  // on its id with `reason`, and nothing else; the desk never sees it.
  void refuse_next_order(std::string reason);
  // Subscriptions open now, by kind ("depth", "ticks", "quotes").
  std::map<std::string, std::size_t> subscriptions() const;

  struct Link;

 private:
  void serve(tws::FakeTwsSession& s);
  void answer(Link& link, const tws::Fields& f);
  // With the face's lock held.
  void send_order(Link& link, const DeskOrder& o);
  // To the client that placed it; one placed by hand in TWS, to every client.
  void broadcast_order(const DeskOrder& o);

  ScriptedMarket& market_;
  OrderDesk desk_;
  mutable std::mutex m_;
  std::vector<std::shared_ptr<Link>> links_;
  std::optional<std::string> refusal_;  // guarded by m_
  // The client id that placed each order, by the desk's id (the client's own order id); none for one placed
  // by hand. Guarded by m_.
  std::map<std::string, std::string> placers_;
  // The working orders the listings leave out, by the desk's id. Guarded by m_.
  std::set<std::string> left_out_;
  tws::FakeTwsGateway gateway_;  // last: its sessions end before what they use
};

// The contract id the stand gives a symbol.
std::string con_id_of(const std::string& symbol);

}  // namespace orvane::testkit::stand
