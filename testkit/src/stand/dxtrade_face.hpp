#pragma once
// The stand's DXtrade server: the login of the stand's trader, its accounts (one paper account, and a live one
// once the server has moved the session onto it), and on the push socket the current account, its metrics,
// positions and orders from the stand's order desk, each list whole and tagged with its account, after every
// change of it and after every account switch; orders entered over REST are
// accepted and filled against the scripted market, quotes, depth books and time and sales go to the symbols
// subscribed, the symbol search and instrument information answer for the market's symbols, and short
// locates are offered when asked for and accepted or declined.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "stand/order_desk.hpp"
#include "stand/scripted_market.hpp"
#include "testkit/dxtrade/fake_dxtrade_server.hpp"

namespace orvane::testkit::stand {

struct DxLocate {
  std::int64_t id = 0;
  std::string symbol;
  std::int64_t quantity = 0;
  std::string state;  // the server's words: PRICE_INQUIRED, LOCATE_OFFER_RECEIVED, LOCATE_FILLED, REJECTED, ...
  double offer_price = 0;
  std::int64_t created_ms = 0;
  std::int64_t expires_ms = 0;
  std::string reject_reason;
  bool declined = false;
};

class DxtradeFace {
 public:
  static constexpr const char* kAccount = "D1";
  static constexpr const char* kUsername = "stand-trader";
  static constexpr const char* kRoute = "SMART";

  // `password` is the only one the login accepts.
  DxtradeFace(ScriptedMarket& market, dxtrade::FakeDxTradeServer& server, std::string password);
  ~DxtradeFace();
  DxtradeFace(const DxtradeFace&) = delete;
  DxtradeFace& operator=(const DxtradeFace&) = delete;

  OrderDesk& desk() { return desk_; }

  // Quotes, prints and depth books of the market's changes for the symbols subscribed; `on_sent` runs once,
  // with the wall-clock time, just before the first push that carries them is written.
  void publish(const std::vector<MarketEvent>& events,
               const std::function<void(std::chrono::system_clock::time_point)>& on_sent = nullptr);
  // Once a second or so: locate offers move on, the metrics follow the market.
  void tick();
  // Pushes the account's orders after the desk took some outside any request (preloaded, say).
  void announce_orders(const std::string& account);
  // The server moves the login's session on its own onto a live account of the login: the account list, now
  // with that account in it, then the switch to it.
  static constexpr const char* kLiveAccount = "L1";
  void move_to_live_account();
  // The order desk stops answering while the rest of the server goes on: new orders, cancels and position
  // closes are taken in and held unanswered (the pre-check, the reads and the push still answer) until
  // resume_orders, and carried out then, as a server that was only slow would.
  void stall_orders();
  void resume_orders();
  // The order requests taken in and not yet carried out.
  std::size_t orders_held() const;

  nlohmann::json state() const;

 private:
  struct Peer;
  void session(kit::WsPeer& peer, std::size_t n);
  void add_routes();
  // Held by an order request while it is answered: it waits while the order desk is stalled.
  class OrderHold {
   public:
    explicit OrderHold(DxtradeFace& face);
    ~OrderHold();
    OrderHold(const OrderHold&) = delete;
    OrderHold& operator=(const OrderHold&) = delete;

   private:
    DxtradeFace& face_;
  };
  // Queues one frame of these messages for every live push connection.
  void push(const std::vector<std::string>& messages,
            const std::function<void(std::chrono::system_clock::time_point)>& on_sent = nullptr);
  // With lists_m_ held.
  std::vector<std::string> snapshot_messages() const;
  bool listed(const std::string& account) const;
  std::string current_account() const;
  // Every order of the account, the day's filled and cancelled ones too: the client replaces its whole list
  // with each one, so an order left out would be gone from it, its last state with it.
  std::string orders_message(const std::string& account) const;
  std::string positions_message(const std::string& account) const;
  std::string metrics_message(const std::string& account) const;
  // Metrics, positions and orders of the account, as a switch onto it shows them.
  std::vector<std::string> account_messages(const std::string& account) const;
  void push_orders(const DeskOrder& changed);
  void push_positions(const std::string& account);
  std::string locates_message(const std::vector<DxLocate>& locates) const;
  std::string ladder_message(const std::string& symbol, const std::optional<DepthChange>& stamp) const;

  ScriptedMarket& market_;
  dxtrade::FakeDxTradeServer& server_;
  std::string password_;
  OrderDesk desk_;
  // Held while an account's list is read from the desk and queued, while a switch changes the current account,
  // and while a new connection is registered and its snapshot made: lists reach every connection in the order
  // they were read, so the last one a client holds is the desk's as it stands. Taken before m_.
  mutable std::mutex lists_m_;
  struct LoginAccount {
    std::string id;
    bool paper = true;
  };
  std::vector<LoginAccount> accounts_{{kAccount, true}};
  std::string current_ = kAccount;
  mutable std::mutex m_;
  std::vector<std::shared_ptr<Peer>> peers_;
  std::set<std::string> quote_symbols_, depth_symbols_, tas_symbols_;
  std::vector<DxLocate> locates_;
  std::int64_t next_locate_ = 501;
  std::uint64_t next_tracking_ = 1;
  std::string last_metrics_;
  mutable std::mutex stall_m_;
  std::condition_variable stall_changed_;
  bool orders_stalled_ = false;
  std::size_t orders_held_ = 0;
};

}  // namespace orvane::testkit::stand
