/*
 * Runs a pretend trading environment in one process: a scripted market feeds the TWS, DXtrade,
 * QUIC and websocket faces, and a control server takes commands. start() brings the parts up,
 * stores the logins in a private keyring, writes out the endpoints and then launches the market
 * thread, which steps every 100 ms or, while paused, sends a notice now and then. step_m_ keeps
 * pause() apart from a running step, and publish_m_ keeps messages from different publishers from
 * mixing; where both are taken, step_m_ comes first. stop() ends the users of Parts before Parts
 * itself.
 */
#include "stand/stand.hpp"

#include <fmt/format.h>

#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <future>
#include <random>

#include "core/config/credentials.hpp"
#include "stand/private_keyring.hpp"
#include "stand/service_frames.hpp"
#include "testkit/kit/server_tls.hpp"

namespace orvane::testkit::stand {

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// Each step moves one of the three symbols, so a given symbol changes about every 300 ms.
constexpr auto kStepEvery = 100ms;
constexpr auto kStampLimit = 5s;

constexpr int kStepsPerTick = 10;  // the slower changes (metrics, locate offers) once a second
// While paused, a depth status every 10 s keeps the QUIC connections within their 30-second idle limit.
constexpr std::uint64_t kPausedNoticeSteps = 100;

// A login for this run alone: it lives only in the private keyring and in the fake server's memory.
std::string fresh_secret() {
  std::random_device rd;
  return fmt::format("{:08x}{:08x}{:08x}", rd(), rd(), rd());
}

// Datagram is the default for ordinary moves, where a lost frame is soon followed by newer ones.
// Callers whose frames must arrive ask for Stream.
FakeFrame quic_frame(FrameFields fields, FakeFrame::Via via = FakeFrame::Via::Datagram) {
  FakeFrame f;
  f.via = via;
  f.fields = std::move(fields);
  return f;
}

Json order_json(const DeskOrder& o) {
  Json j{{"id", o.id},
         {"account", o.account},
         {"symbol", o.symbol},
         {"side", o.buy ? "BUY" : "SELL"},
         {"quantity", o.quantity},
         {"type", o.market ? "MARKET" : "LIMIT"},
         {"tif", o.tif},
         {"status", status_text(o.status)},
         {"filled", o.filled},
         {"average_price", o.average_price}};
  // A market order has no limit key at all, and reject_reason appears only when there is one, so a
  // reader of the JSON must test for both.
  if (!o.market) j["limit"] = o.limit;
  if (!o.reject_reason.empty()) j["reject_reason"] = o.reject_reason;
  return j;
}

Json desk_json(const OrderDesk& desk) {
  Json orders = Json::array();
  for (const DeskOrder& o : desk.orders()) orders.push_back(order_json(o));
  Json positions = Json::array();
  for (const DeskPosition& p : desk.positions()) {
    positions.push_back({{"account", p.account},
                         {"symbol", p.symbol},
                         {"quantity", p.quantity},
                         {"average_cost", p.average_cost},
                         {"realized", p.realized}});
  }
  return {{"orders", orders}, {"positions", positions}};
}

}  // namespace

// Owns the servers and the state they share. The order of the members matters: ca comes before
// dxtrade, whose certificate is made from it, and market, dxtrade and dx_password come before dx,
// which is built from them. Members are destroyed in reverse, so dx goes before the things it was
// given.
struct Stand::Parts {
  runtime::Runtime rt;
  TestCa ca;
  ScriptedMarket market;
  TwsFace tws{market};
  dxtrade::FakeDxTradeServer dxtrade;
  std::optional<FakeMarketDataService> quic;
  std::unique_ptr<WsMarketDataService> websocket;
  std::optional<FakeTunnelServer> tunnel;
  std::string dx_password = fresh_secret();
  std::string api_key = "stand-" + fresh_secret();  // the market-data service's, checked by both its faces
  DxtradeFace dx{market, dxtrade, dx_password};
  std::unique_ptr<PrivateKeyring> keyring;

  explicit Parts(TestCa c) : ca(std::move(c)), dxtrade(kit::ServerTls::from(ca.server())) {}
  ~Parts() {
    // The push sessions run on the server's threads and use the face: they end before it goes. A request the
    // face holds would keep its thread, and the stop, waiting.
    dx.resume_orders();
    dxtrade.stop();
    // These three may be empty when start() failed partway, as each is filled only once its own
    // server is up.
    if (tunnel) tunnel->stop();
    if (websocket) websocket->stop();
    if (quic) quic->stop();
  }
};

Stand::Stand(StandOptions options) : options_(std::move(options)) {}

Stand::~Stand() {
  stop();
}

// Each failure returns the reason and drops the half-built Stand, whose destructor runs stop();
// stop() therefore has to cope with parts that were not made yet.
runtime::Result<std::unique_ptr<Stand>, std::string> Stand::start(const StandOptions& options) {
  std::unique_ptr<Stand> s(new Stand(options));
  auto ca = TestCa::generate("orvane stand CA");
  if (!ca) return runtime::unexpected("test CA: " + ca.error());
  s->parts_ = std::make_unique<Parts>(std::move(*ca));
  Parts& p = *s->parts_;

  FakeConnectionScript live;
  live.accepted_key = p.api_key;
  // The market is captured by reference, which holds because it lives in the same Parts as the
  // service that calls this for a new subscriber.
  live.live = [&market = p.market](const std::string& symbol, bool) {
    std::vector<FakeFrame> frames;
    // The book goes on streams, which arrive for certain; the moves after it as datagrams.
    for (FrameFields& f : greeting_frames(symbol, market))
      frames.push_back(quic_frame(std::move(f), FakeFrame::Via::Stream));
    return frames;
  };
  auto quic = FakeMarketDataService::start(p.rt, p.ca, {live});
  if (!quic) return runtime::unexpected("QUIC market-data service: " + quic.error());
  p.quic.emplace(std::move(*quic));

  WsFollowFeed follow;
  follow.greeting = [&market = p.market](const std::string& symbol, bool) {
    std::vector<WsServiceFrame> frames;
    for (FrameFields& f : greeting_frames(symbol, market)) frames.push_back(WsServiceFrame{std::move(f), std::nullopt});
    return frames;
  };
  follow.limit = std::chrono::hours(24);
  p.websocket = std::make_unique<WsMarketDataService>(std::vector<WsServiceScript>{{{follow}}},
                                                      kit::ServerTls::from(p.ca.server()), p.api_key);

  // The tunnel server is given the loopback address and port of the TWS face as its gateway, so
  // that face has to exist before this point.
  const boost::asio::ip::tcp::endpoint gateway(boost::asio::ip::make_address("127.0.0.1"),
                                               static_cast<unsigned short>(p.tws.port()));
  auto tunnel = FakeTunnelServer::start(p.rt, p.ca, {FakeTunnelScript{}}, gateway);
  if (!tunnel) return runtime::unexpected("tunnel server: " + tunnel.error());
  p.tunnel.emplace(std::move(*tunnel));

  // The bundle dereferences quic, websocket and tunnel, so it can be built only after all three
  // have been filled.
  s->fakes_ = std::unique_ptr<StandFakes>(
      new StandFakes{p.rt, p.ca, p.market, s->paused_, p.dxtrade, p.dx, p.tws, *p.quic, *p.websocket, *p.tunnel});
  s->control_ = std::make_unique<ControlServer>();
  s->add_routes();
  register_fault_routes(*s->control_, *s->fakes_);

  // Done before the market thread starts, so no step matches these orders while they are being
  // added. Unlike the /open-orders route, nothing is announced here.
  if (options.open_orders > 0) {
    s->chosen_desk().preload(options.open_orders, s->chosen_account());
  }

  StandEndpoints e;
  e.dxtrade_base_url = p.dxtrade.base_url();
  e.dxtrade_username = DxtradeFace::kUsername;
  e.dxtrade_account = DxtradeFace::kAccount;
  e.tws_address = p.tws.address();
  e.quic_url = p.quic->url();
  e.websocket_url = p.websocket->url();
  e.tunnel_url = p.tunnel->url();
  e.control_url = s->control_->url();
  e.symbols = p.market.symbols();
  if (auto w = write_app_files(options, e, p.ca.ca_cert_pem()); !w) return runtime::unexpected(w.error());
  auto keyring = PrivateKeyring::start(app_environment(options.dir), options.dir / "keyring.log");
  if (!keyring) return runtime::unexpected(keyring.error());
  p.keyring = std::move(*keyring);
  const auto entry = [](core::CredentialEntry c) { return std::pair<std::string, std::string>(c.service, c.user); };
  // The same secrets the fake servers check go into the keyring, so the app can log in with what
  // it reads there. This may take a while, as store() retries until the keyring answers or its
  // deadline passes.
  auto stored = p.keyring->store({{entry(core::kBrokerUsernameEntry), DxtradeFace::kUsername},
                                  {entry(core::kBrokerPasswordEntry), p.dx_password},
                                  {entry(core::kL2ApiKeyEntry), p.api_key}});
  if (!stored) return runtime::unexpected(stored.error());
  // Written after the logins are stored, so whoever waits for this file finds the servers up and
  // the credentials in place.
  auto ready = write_stand_json(options, e);
  if (!ready) return runtime::unexpected(ready.error());
  s->ready_file_ = *ready;
  // The thread uses a bare pointer to the Stand; that holds because stop(), which the destructor
  // also calls, joins it before the members go.
  s->market_thread_ = std::thread([st = s.get()] { st->run_market(); });
  return s;
}

// Only the exact value "ibkr" picks TWS; any other broker falls to DXtrade. chosen_account() makes
// the same choice, and the two must agree or orders would land on a desk under the other one's
// account.
OrderDesk& Stand::chosen_desk() {
  return options_.broker == "ibkr" ? parts_->tws.desk() : parts_->dx.desk();
}

std::string Stand::chosen_account() const {
  return options_.broker == "ibkr" ? TwsFace::kAccount : DxtradeFace::kAccount;
}

// Runs on the market thread with step_m_ held by run_market(), which also guards against pause()
// cutting in.
void Stand::step() {
  Parts& p = *parts_;
  {
    // Held from the change of the market to its last frame, so a stamp or a pause cannot slip its
    // messages in between and each face gets the changes in the order they happened.
    std::lock_guard lk(publish_m_);
    const auto events = p.market.step();
    p.tws.publish(events);
    p.dx.publish(events);
    for (const MarketEvent& e : events) {
      const std::string& symbol = std::visit([](const auto& v) -> const std::string& { return v.symbol; }, e);
      for (FrameFields& f : service_frames(e, p.market)) {
        // QUIC gets a copy of the fields first, because the websocket line below moves them away;
        // swapping the two would send empty QUIC frames.
        p.quic->publish(symbol, quic_frame(f));
        p.websocket->publish(symbol, WsServiceFrame{std::move(f), std::nullopt});
      }
    }
  }
  // Matching comes after the market has moved, so resting orders are tried against the new prices,
  // and outside publish_m_, so fills do not hold up a stamp.
  p.tws.desk().match();
  p.dx.desk().match();
  // Counts only steps really taken, so a pause also halts these slower changes. With ten steps of
  // 100 ms they come about once a second.
  if (++steps_ % kStepsPerTick == 0) {
    p.dx.tick();
    if (!p.tws.desk().positions().empty()) p.tws.tick();
  }
}

void Stand::run_market() {
  std::unique_lock lk(stop_m_);
  std::uint64_t paused_steps = 0;
  // The wait doubles as the timer: it returns false after 100 ms, which runs one pass, and true as
  // soon as stopping_ is set, which ends the loop. The lock is released during the pass so that
  // stop() can set the flag meanwhile.
  while (!stop_cv_.wait_for(lk, kStepEvery, [&] { return stopping_; })) {
    lk.unlock();
    {
      std::lock_guard stepping(step_m_);
      // Read with step_m_ held: pause() sets the flag under the same lock, so a step cannot start
      // on a value read before the pause.
      if (!paused_) {
        paused_steps = 0;
        step();
      } else if (paused_steps++ % kPausedNoticeSteps == 0) {
        say_paused();
      }
    }
    lk.lock();
  }
}

// Returns the best prices as they will stay until the market resumes. Since no step can run, the
// book and the quote read below belong together. Pausing again while paused sends the books once
// more.
Json Stand::pause() {
  Parts& p = *parts_;
  // Once this lock is held no step is half sent, and none starts after it.
  std::lock_guard stepping(step_m_);
  paused_ = true;
  Json touch = Json::object();
  std::lock_guard lk(publish_m_);
  for (const std::string& symbol : p.market.symbols()) {
    const SymbolBook b = p.market.book(symbol);
    // The whole book once more, on the reliable paths: a move sent as a datagram may have been lost, and a
    // subscriber's book ends up as the market's, whatever reached it before.
    std::vector<MarketEvent> events;
    for (int i = 0; i < kBookRows; ++i) {
      events.push_back(DepthChange{symbol, i, 1, true, b.bids[i].price, b.bids[i].size});
      events.push_back(DepthChange{symbol, i, 1, false, b.asks[i].price, b.asks[i].size});
    }
    events.push_back(p.market.quote(symbol));
    p.tws.publish(events);
    p.dx.publish(events);
    for (const MarketEvent& e : events) {
      for (FrameFields& f : service_frames(e, p.market)) {
        p.quic->publish(symbol, quic_frame(f, FakeFrame::Via::Stream));
        p.websocket->publish(symbol, WsServiceFrame{std::move(f), std::nullopt});
      }
    }
    touch[symbol] = {{"bid", b.bids[0].price}, {"ask", b.asks[0].price}};
  }
  return {{"paused", true}, {"touch", touch}};
}

// Goes to the QUIC and websocket services only, and changes nothing in the market or its books.
void Stand::say_paused() {
  Parts& p = *parts_;
  std::lock_guard lk(publish_m_);
  for (const std::string& symbol : p.market.symbols()) {
    const FrameFields f{{"type", std::string("depth_status")},
                        {"symbol", symbol},
                        {"message", std::string("Market paused by the stand")}};
    p.quic->publish(symbol, quic_frame(f));
    p.websocket->publish(symbol, WsServiceFrame{f, std::nullopt});
  }
}

// Sends one recognisable price through the faces and answers with that value and the time it was
// first sent, so a caller can measure how long it takes to show up. The market itself is not
// changed: a quote stamp is a print that does not count in the volume, and a depth stamp
// overwrites the best bid row only for subscribers, until the next change of that row.
ControlAnswer Stand::stamp(const std::string& kind, const std::string& symbol) {
  Parts& p = *parts_;
  if (!p.market.known(symbol)) return ControlAnswer::error(404, "the stand has no market for " + symbol);
  const double value = p.market.stamp_price(symbol, stamps_++);
  MarketEvent event = kind == "quote" ? MarketEvent(Print{symbol, value, 100, local_time_text()})
                                      : MarketEvent(DepthChange{symbol, 0, 1, true, value, 100});
  // Several faces may report the send, and a second set_value would throw, so call_once keeps the
  // first time only. Both objects are shared because a callback may still come after this function
  // has given up waiting and returned.
  auto sent = std::make_shared<std::promise<std::chrono::system_clock::time_point>>();
  auto once = std::make_shared<std::once_flag>();
  const auto on_sent = [sent, once](std::chrono::system_clock::time_point t) {
    std::call_once(*once, [&] { sent->set_value(t); });
  };
  auto future = sent->get_future();
  std::size_t subscribers = 0;
  {
    std::lock_guard lk(publish_m_);
    p.tws.publish({event}, on_sent);
    p.dx.publish({event}, on_sent);
    for (FrameFields& f : service_frames(event, p.market)) {
      // A stamp must arrive: on a stream, not as a datagram that may be dropped.
      subscribers += p.quic->publish(symbol, quic_frame(f, FakeFrame::Via::Stream), on_sent);
      subscribers += p.websocket->publish(symbol, WsServiceFrame{std::move(f), std::nullopt}, on_sent);
      // The trade alone carries the value; the volume line after it says nothing of it.
      break;
    }
  }
  // The TWS and DXtrade publish calls give no count here, so whether they have a taker is judged
  // from their subscription lists. With no taker anywhere the answer is 409 at once, not a
  // five-second wait.
  const auto subs = p.tws.subscriptions();
  const bool tws_takes = kind == "quote" ? (subs.count("ticks") || subs.count("quotes")) : subs.count("depth");
  const auto dx = p.dx.state()["subscriptions"];
  const auto dx_has = [&](const char* list) {
    for (const auto& s : dx[list]) {
      if (s == symbol) return true;
    }
    return false;
  };
  const bool dx_takes = kind == "quote" ? dx_has("quotes") || dx_has("time_and_sales") : dx_has("depth");
  if (subscribers == 0 && !tws_takes && !dx_takes) {
    return ControlAnswer::error(409, fmt::format("nothing subscribes to {} at the stand", symbol));
  }
  // Waits with publish_m_ already released, so the market goes on stepping in the meantime.
  if (future.wait_for(kStampLimit) != std::future_status::ready) {
    return ControlAnswer::error(504, "the stamp was not sent within 5 s");
  }
  const auto at = future.get();
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(at.time_since_epoch()).count();
  return {200, Json{{"value", value}, {"sent_us", us}}};
}

// The handlers capture this and reach into parts_, which is why stop() drops the control server
// before the parts.
void Stand::add_routes() {
  ControlServer& c = *control_;
  c.on("GET", "/state", [this](const ControlRequest&) {
    Parts& p = *parts_;
    Json tws = desk_json(p.tws.desk());
    tws["subscriptions"] = p.tws.subscriptions();
    tws["connections"] = p.tws.gateway().connections();
    Json dx = desk_json(p.dx.desk());
    // update() merges the face's own state into the desk's orders and positions; a key present in
    // both would take the face's value.
    dx.update(p.dx.state());
    return ControlAnswer{200, Json{{"paused", paused_.load()},
                                   {"dxtrade", dx},
                                   {"tws", tws},
                                   {"quic", {{"connections", p.quic->connection_count()}}},
                                   {"websocket", {{"connections", p.websocket->connection_count()}}},
                                   {"tunnel", {{"connections", p.tunnel->connection_count()}}}}};
  });
  c.on("POST", "/market/pause", [this](const ControlRequest&) { return ControlAnswer{200, pause()}; });
  c.on("POST", "/market/resume", [this](const ControlRequest&) {
    // Clearing the flag is enough: the market thread sees it on its next pass, within about 100
    // ms, and steps again. The step count goes on from where it was.
    paused_ = false;
    return ControlAnswer{200, Json{{"paused", false}}};
  });
  for (const std::string kind : {"quote", "depth"}) {
    // kind is captured by value, since the loop variable is gone by the time a request arrives.
    c.on("POST", "/stamp/" + kind, [this, kind](const ControlRequest& r) {
      const auto symbol = r.param("symbol");
      if (!symbol || symbol->empty()) return ControlAnswer::error(400, "symbol=S is required");
      return stamp(kind, *symbol);
    });
  }
  // The trader cancels an order in TWS itself, as no API client but its placer may.
  c.on("POST", "/tws/cancel", [this](const ControlRequest& r) {
    const auto id = r.param("order");
    if (!id || id->empty()) return ControlAnswer::error(400, "order=ID is required");
    if (!parts_->tws.cancel_in_tws(*id)) return ControlAnswer::error(404, "no working order " + *id + " in TWS");
    return ControlAnswer{200, Json{{"cancelled", *id}}};
  });
  // TWS's listings leave the working order out, and later it reports the order again.
  c.on("POST", "/tws/unlist", [this](const ControlRequest& r) {
    const auto id = r.param("order");
    if (!id || id->empty()) return ControlAnswer::error(400, "order=ID is required");
    if (!parts_->tws.leave_out_of_listings(*id))
      return ControlAnswer::error(404, "no working order " + *id + " in TWS");
    return ControlAnswer{200, Json{{"unlisted", *id}}};
  });
  c.on("POST", "/tws/report", [this](const ControlRequest& r) {
    const auto id = r.param("order");
    if (!id || id->empty()) return ControlAnswer::error(400, "order=ID is required");
    if (!parts_->tws.report_again(*id)) return ControlAnswer::error(404, "no working order " + *id + " in TWS");
    return ControlAnswer{200, Json{{"reported", *id}}};
  });
  c.on("POST", "/open-orders", [this](const ControlRequest& r) {
    const auto n = r.param("n");
    char* end = nullptr;
    const unsigned long long count = n ? std::strtoull(n->c_str(), &end, 10) : 0;
    // The test of *end is reached only when n was given, as end is null otherwise. "12x" fails
    // because parsing stops at the x, and "-1" because strtoull wraps it to a huge number above
    // the limit.
    if (!n || n->empty() || *end != '\0' || count > 100000) {
      return ControlAnswer::error(400, "n=N (up to 100000) is required");
    }
    OrderDesk& desk = chosen_desk();
    const auto before = desk.orders().size();
    desk.preload(static_cast<std::size_t>(count), chosen_account());
    const auto all = desk.orders();
    if (options_.broker == "ibkr") {
      // Counts on orders() listing new orders after the earlier ones: with 3 before and 5 now,
      // indexes 3 and 4 are announced to TWS, one by one.
      for (std::size_t i = before; i < all.size(); ++i) parts_->tws.announce(all[i]);
    } else if (all.size() > before) {
      // One whole list for them all: a list each would send the account's orders once per order.
      parts_->dx.announce_orders(chosen_account());
    }
    // The answer is the total of working orders on the desk, so it can be larger than the n asked
    // for.
    return ControlAnswer{200, Json{{"open_orders", desk.working_orders().size()}}};
  });
}

// Can be called more than once: the first call sets stopping_ and later ones, such as the
// destructor's, return at once. The flag is set under stop_m_ so the market thread cannot miss it
// between its test and its wait, and the lock is let go before the join, because that thread needs
// it again to leave its loop.
void Stand::stop() {
  {
    std::lock_guard lk(stop_m_);
    if (stopping_) return;
    stopping_ = true;
  }
  stop_cv_.notify_all();
  // The gateway's connections go first: the market's steps and the control port's requests write to them
  // directly, and a client that has stopped reading (one gone quiet behind the tunnel, say) would hold
  // those writes, and the joins below, for as long as it stays connected.
  if (parts_) parts_->tws.gateway().stop();
  if (market_thread_.joinable()) market_thread_.join();
  // The control server's handlers and the fakes both use what Parts owns, so they go first and
  // Parts last.
  control_.reset();
  fakes_.reset();
  parts_.reset();
}

}  // namespace orvane::testkit::stand
