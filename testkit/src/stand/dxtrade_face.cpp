/*
 * Plays a trading web platform for tests: HTTP handlers change orders, locates and subscriptions,
 * and WebSocket sessions carry the resulting JSON messages to the clients. Orders go to desk_,
 * whose callbacks send fresh order, position and metrics lists; publish does the same for market
 * events, and tick moves the locates along. These paths end in push, which queues a frame for each
 * peer, and the peer's session thread sends it. lists_m_ keeps the account lists in order and is
 * taken before m_, which guards peers, locates and subscriptions; stall_m_ guards the hold on
 * order requests.
 */
#include "stand/dxtrade_face.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <ctime>

#include "stand/control_server.hpp"

namespace orvane::testkit::stand {

namespace {

using Json = nlohmann::json;
using kit::Reply;

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Reply json_reply(int status, const Json& body) {
  Reply r = Reply::text(status, body.dump());
  r.header("Content-Type", "application/json");
  return r;
}

// Digits only, because callers pass the result to std::stoll. Symbols other than these three share
// 1999.
std::string instrument_id(const std::string& symbol) {
  if (symbol == "AAPL") return "1001";
  if (symbol == "MSFT") return "1002";
  if (symbol == "TSLA") return "1003";
  return "1999";
}

// A locate desk's offer: the harder to borrow, the dearer.
double locate_rate(const std::string& symbol) {
  return symbol == "TSLA" ? 0.05 : 0.01;
}

std::string dx_status(DeskOrder::Status s) {
  switch (s) {
    case DeskOrder::Status::Working:
      return "WORKING";
    case DeskOrder::Status::Filled:
      return "COMPLETED";
    case DeskOrder::Status::Cancelled:
      return "CANCELED";
    case DeskOrder::Status::Rejected:
      return "REJECTED";
  }
  // Reached only by a value outside the enum; it gives the function a result on every path.
  return "WORKING";
}

// Whole seconds in UTC, the milliseconds are cut off: 1500 gives 1970-01-01T00:00:01Z. strftime
// returns the number of characters written, which becomes the length of the string.
std::string iso_time(std::int64_t ms) {
  const std::time_t t = static_cast<std::time_t>(ms / 1000);
  std::tm utc{};
  ::gmtime_r(&t, &utc);
  char text[32];
  return std::string(text, std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc));
}

// Quantities are signed by side, so a sell of 100 goes out as -100, while the filled quantity
// keeps the desk's own figure. The remaining quantity at the top drops to 0 once the order is no
// longer working, but the leg keeps the difference: cancelled at 40 of 100 filled, the order says
// 0 and the leg 60. The id has to start with a number, or std::stoll throws.
Json order_wire(const DeskOrder& o) {
  Json j{{"account", o.account},
         {"orderId", std::stoll(o.id)},
         {"orderCode", "S" + o.id},
         {"version", 1},
         {"clientOrderId", "stand-" + o.id},
         {"legCount", 1},
         {"type", o.market ? "MARKET" : "LIMIT"},
         {"instrument", o.symbol},
         {"status", dx_status(o.status)},
         {"finalStatus", o.status != DeskOrder::Status::Working},
         {"side", o.buy ? "BUY" : "SELL"},
         {"tif", o.tif},
         {"timeInForce", o.tif},
         {"orderChainId", std::stoll(o.id)},
         {"quantity", o.buy ? o.quantity : -o.quantity},
         {"filledQuantity", o.filled},
         {"remainingQuantity", o.status == DeskOrder::Status::Working ? o.quantity - o.filled : 0.0},
         {"issueTime", iso_time(o.created_ms)},
         {"transactionTime", iso_time(o.changed_ms)},
         {"legs", Json::array({{{"instrument", o.symbol},
                                {"positionEffect", "OPENING"},
                                {"legRatio", 1},
                                {"quantity", o.buy ? o.quantity : -o.quantity},
                                {"filledQuantity", o.filled},
                                {"remainingQuantity", o.quantity - o.filled},
                                {"averagePrice", o.average_price}}})}};
  if (!o.market) j["limitPrice"] = o.limit;
  if (o.filled > 0) j["averagePrice"] = o.average_price;
  if (!o.reject_reason.empty()) j["rejectReason"] = o.reject_reason;
  return j;
}

}  // namespace

// The outbox of one push connection. Other threads only append to it under m_; the session thread
// takes the frames out and writes them to the socket.
struct DxtradeFace::Peer {
  struct Queued {
    std::string frame;
    std::function<void(std::chrono::system_clock::time_point)> on_sent;
    std::shared_ptr<bool> fired;  // shared by the peers of one push, guarded by the face's lock
  };
  std::deque<Queued> queue;
  bool ended = false;
};

DxtradeFace::DxtradeFace(ScriptedMarket& market, dxtrade::FakeDxTradeServer& server, std::string password)
    : market_(market), server_(server), password_(std::move(password)), desk_(market) {
  // The desk reports changes here, and each report becomes a full list for the clients. A fill
  // sends nothing by itself: filled amounts and average prices travel inside the order and
  // position lists.
  desk_.listen({[this](const DeskOrder& o) { push_orders(o); },
                [this](const DeskOrder&, const DeskFill&) {},
                [this](const DeskPosition& p) { push_positions(p.account); }});
  add_routes();
  server_.on_push([this](kit::WsPeer& peer, std::size_t n) { session(peer, n); });
}

DxtradeFace::~DxtradeFace() {
  // The server outlives the face only in a stand that is going away: leave it nothing of ours to call.
  server_.on_push([](kit::WsPeer&, std::size_t) {});
}

// Takes no lock of its own. Callers hold lists_m_, which guards accounts_.
bool DxtradeFace::listed(const std::string& account) const {
  return std::any_of(accounts_.begin(), accounts_.end(), [&](const LoginAccount& a) { return a.id == account; });
}

// Locks lists_m_ itself, so code that already holds it reads current_ directly instead of calling
// this.
std::string DxtradeFace::current_account() const {
  std::lock_guard lists(lists_m_);
  return current_;
}

std::string DxtradeFace::orders_message(const std::string& account) const {
  Json list = Json::array();
  for (const DeskOrder& o : desk_.orders_of(account)) list.push_back(order_wire(o));
  return dxtrade::push_message("ORDERS", list.dump(), std::string_view(account));
}

std::string DxtradeFace::positions_message(const std::string& account) const {
  Json list = Json::array();
  const std::int64_t t = now_ms();
  for (const DeskPosition& p : desk_.positions(account)) {
    // The costs use the size without its sign: a short of 100 at an average of 50 has quantity
    // -100, cost 5000 and cost basis 50.
    list.push_back(
        {{"uid", p.account + "-" + p.symbol},
         {"accountId", p.account},
         {"positionKey", {{"instrumentId", std::stoll(instrument_id(p.symbol))}, {"positionCode", p.symbol}}},
         {"quantity", p.quantity},
         {"cost", p.average_cost * std::abs(p.quantity)},
         {"costBasis", p.average_cost},
         {"openCost", p.average_cost * std::abs(p.quantity)},
         {"marginRate", 0.25},
         {"time", t},
         {"modifiedTime", t},
         {"userLogin", kUsername},
         {"symbol", p.symbol}});
  }
  return dxtrade::push_message("POSITIONS", list.dump(), std::string_view(account));
}

// Derives all figures from a starting cash of 100000 and the desk's two profit numbers. With 500
// realized and -200 unrealized, cash is 100500, equity 100300, the day's net 300 and the buying
// power, at four times equity, 401200.
std::string DxtradeFace::metrics_message(const std::string& account) const {
  const double open = desk_.unrealized(account);
  const double closed = desk_.realized(account);
  const double cash = 100000.0 + closed;
  const double equity = cash + open;
  const Json metrics{{"availableFunds", equity},  {"openPl", open},
                     {"equity", equity},          {"initialMargin", 0.0},
                     {"maintenanceMargin", 0.0},  {"netLiquidation", equity},
                     {"cashWithoutLoan", cash},   {"stockBuyingPower", equity * 4},
                     {"settledFunds", cash},      {"dayClosedPl", closed},
                     {"dayNetPl", closed + open}, {"dayOpenPl", open}};
  return dxtrade::push_message("ACCOUNT_METRICS", Json{{"allMetrics", metrics}}.dump(), std::string_view(account));
}

// The full set a client needs for one account. Callers hold lists_m_ from here until the messages
// are queued or the snapshot is complete, so no other list for the account gets in between.
std::vector<std::string> DxtradeFace::account_messages(const std::string& account) const {
  return {metrics_message(account), positions_message(account), orders_message(account)};
}

void DxtradeFace::push_orders(const DeskOrder& changed) {
  // Held from reading the desk to queueing the frame. Otherwise one thread could read an older
  // list, lose its turn to a thread that pushes a newer one, and then push the old list last,
  // where the client would take it as current.
  std::lock_guard lists(lists_m_);
  push({orders_message(changed.account)});
}

void DxtradeFace::push_positions(const std::string& account) {
  std::lock_guard lists(lists_m_);
  // The metrics go in the same frame because they rest on the desk's realized and unrealized
  // profit, which a position change moves. last_metrics_ is not touched here, so the next tick may
  // send the same figures once more.
  push({positions_message(account), metrics_message(account)});
}

std::string DxtradeFace::locates_message(const std::vector<DxLocate>& locates) const {
  Json list = Json::array();
  for (const DxLocate& l : locates) {
    Json j{
        {"orderId", l.id},  {"accountId", kAccount}, {"accountCode", kAccount},         {"createdTime", l.created_ms},
        {"state", l.state}, {"symbol", l.symbol},    {"requestedQuantity", l.quantity}, {"provider", "LOCATE1"}};
    // A locate has no price until tick makes an offer, and a rejected one never gets that far, so
    // both go out without offer fields. Later states keep them: 200 shares at 0.05 give a total
    // price of 10. Note that expiresIn carries a point in time in epoch milliseconds, not a
    // remaining duration.
    if (l.state != "PRICE_INQUIRED" && l.state != "REJECTED") {
      j["offerQuantity"] = l.quantity;
      j["offerPrice"] = l.offer_price;
      j["totalPrice"] = l.offer_price * static_cast<double>(l.quantity);
      j["expiresIn"] = l.expires_ms;
    }
    if (l.state == "LOCATE_FILLED") {
      j["filledQuantity"] = l.quantity;
      j["fillPrice"] = l.offer_price;
    }
    if (!l.reject_reason.empty()) j["rejectReason"] = l.reject_reason;
    list.push_back(j);
  }
  return dxtrade::push_message("SHORT_LOCATE_ORDER", list.dump(), std::string_view(kAccount));
}

std::string DxtradeFace::ladder_message(const std::string& symbol, const std::optional<DepthChange>& stamp) const {
  const SymbolBook b = market_.book(symbol);
  const auto side = [](const std::vector<BookRow>& rows) {
    Json out = Json::array();
    for (const BookRow& r : rows) {
      out.push_back({{"price", r.price},
                     {"size", r.size},
                     {"marketMakerTOs", Json::array({{{"exchangeCode", "NSDQ"}, {"size", r.size}}})}});
    }
    return out;
  };
  Json bids = side(b.bids);
  Json asks = side(b.asks);
  // The book is read afresh above and may have moved on since the change. Writing the change's own
  // price and size over its row makes sure that the message shows that change.
  if (stamp) {
    Json& rows = stamp->bid ? bids : asks;
    // A position past the end of the side is ignored: position 3 with three rows changes nothing.
    // A negative one turns into a huge unsigned value and fails the same test. Index 0 below is
    // there because side gives each row one market maker entry.
    if (static_cast<std::size_t>(stamp->position) < rows.size()) {
      rows[stamp->position]["price"] = stamp->price;
      rows[stamp->position]["size"] = stamp->size;
      rows[stamp->position]["marketMakerTOs"][0]["size"] = stamp->size;
    }
  }
  const Json book{{"orderBookSymbol", {{"symbol", symbol}, {"modelFilter", "ORDER"}}}, {"bids", bids}, {"asks", asks}};
  return dxtrade::push_message("LADDER", Json::array({book}).dump(), std::string_view(kAccount));
}

// Builds what a new client needs to start: the accounts first, then routing and settings, the
// current account's lists and last the locates. The caller holds lists_m_ for accounts_ and
// current_, but must not hold m_, which is locked here.
std::vector<std::string> DxtradeFace::snapshot_messages() const {
  std::vector<DxLocate> locates;
  {
    std::lock_guard lk(m_);
    locates = locates_;
  }
  std::vector<dxtrade::ListedAccount> listed;
  Json routes = Json::object();
  Json settings = Json::object();
  // Stays true only if current_ is not among the accounts; otherwise the loop takes the flag from
  // the matching entry.
  bool current_paper = true;
  for (const LoginAccount& a : accounts_) {
    listed.push_back({a.id, a.paper});
    if (a.id == current_) current_paper = a.paper;
    routes[a.id] = {{"STOCK", kRoute}};
    settings[fmt::format("DEFAULT_ORDER_ROUTE_{} STOCK", a.id)] = kRoute;
  }
  std::vector<std::string> messages{
      dxtrade::account_list_message({current_, current_paper}, listed),
      dxtrade::push_message("CMEG_DEFAULT_BROKERAGE_ROUTING", Json{{"defaultRoutes", routes}}.dump()),
      dxtrade::push_message("USER_SETTINGS", Json{{"settings", settings}}.dump())};
  for (std::string& m : account_messages(current_)) messages.push_back(std::move(m));
  messages.push_back(dxtrade::push_message("SHORT_LOCATE_DESTINATIONS",
                                           Json{{"destinationCodes", Json::array({"LOCATE1", "LOCATE2"})}}.dump(),
                                           std::string_view(kAccount)));
  messages.push_back(locates_message(locates));
  return messages;
}

// Runs one push connection from greeting to close, and returning ends it. The peer is registered
// together with its snapshot, gets both opening frames directly, and then lives on its queue until
// a send fails, the client closes or the socket is gone.
void DxtradeFace::session(kit::WsPeer& peer, std::size_t) {
  auto me = std::make_shared<Peer>();
  std::uint64_t tracking = 0;
  std::vector<std::string> snapshot;
  // Registered as the snapshot is taken, so no change falls between the two, and no list read before the
  // snapshot comes after it.
  {
    // lists_m_ comes before m_ wherever both are held. Taking them the other way round in one
    // thread could deadlock with a thread that does it this way.
    std::lock_guard lists(lists_m_);
    {
      std::lock_guard lk(m_);
      tracking = next_tracking_++;
      peers_.push_back(me);
    }
    snapshot = snapshot_messages();
  }
  // These two frames bypass the queue. A push that arrives meanwhile waits in me->queue until the
  // loop starts, so the snapshot reaches the client before any update. The tracking number is
  // padded hex: 26 ends the id in 00000000001a.
  if (!peer.send_text(dxtrade::tracking_frame(fmt::format("5ad0c0de-0000-4000-8000-{:012x}", tracking))) ||
      !peer.send_text(dxtrade::push_frame(snapshot))) {
    // The peer was registered before the first send, so it has to be taken out again, or push
    // would go on filling a queue that nobody empties.
    std::lock_guard lk(m_);
    std::erase(peers_, me);
    return;
  }
  // One thread owns the socket: it sends what is queued, then looks for the client's frames for a moment.
  for (;;) {
    std::deque<Peer::Queued> out;
    {
      std::lock_guard lk(m_);
      // Swapped out so that the sends below, which may block, run without m_. Other threads
      // meanwhile queue into the now empty deque.
      out.swap(me->queue);
      for (Peer::Queued& q : out) {
        // The same push sits in the queue of each peer, and the shared flag lets only the first
        // session to pick it up report the time. That time is taken just before the frame is
        // written. on_sent runs under m_, so a slow one holds up pushes and requests that need the
        // lock.
        if (q.on_sent && !*q.fired) {
          *q.fired = true;
          q.on_sent(std::chrono::system_clock::now());
        }
      }
    }
    bool open = true;
    // After a failed send the && skips the remaining frames, and the session ends below.
    for (const Peer::Queued& q : out) open = open && peer.send_text(q.frame);
    if (!open) break;
    auto frame = peer.next_frame(std::chrono::milliseconds(1));
    // Getting no frame within the millisecond is the normal idle case and leads back to the queue;
    // only a peer that is gone ends the loop.
    if (!frame && peer.gone()) break;
    if (frame && frame->opcode == kit::WsFrame::Close) {
      peer.send_close(frame->close_code());
      break;
    }
    // The client's liveness check pings; a stalled server answers none of them.
    if (frame && frame->opcode == kit::WsFrame::Ping && !server_.stalled() && !peer.send_pong(frame->payload)) break;
  }
  // Once the peer is out of peers_, push no longer finds it, and frames still in its queue are
  // dropped with it.
  std::lock_guard lk(m_);
  me->ended = true;
  std::erase(peers_, me);
}

// Packs the messages into one frame and queues it for each connected peer. Nothing is sent here,
// so callers may hold lists_m_. It locks m_, so they must have let go of that one. With no peer
// connected, nothing is queued and on_sent is never called.
void DxtradeFace::push(const std::vector<std::string>& messages,
                       const std::function<void(std::chrono::system_clock::time_point)>& on_sent) {
  const std::string frame = dxtrade::push_frame(messages);
  auto fired = std::make_shared<bool>(false);
  std::lock_guard lk(m_);
  for (const auto& p : peers_) p->queue.push_back({frame, on_sent, fired});
}

// Repeats an account's order list without a change behind it. It takes the same lock as
// push_orders, so it cannot put an older list after a newer one.
void DxtradeFace::announce_orders(const std::string& account) {
  std::lock_guard lists(lists_m_);
  push({orders_message(account)});
}

void DxtradeFace::move_to_live_account() {
  std::lock_guard lists(lists_m_);
  // Added once at most, so a second call does not list the live account twice. The false marks it
  // as not a paper account.
  if (!listed(kLiveAccount)) accounts_.push_back({kLiveAccount, false});
  // Hides the method of the same name from here on, so the check above has to come first.
  std::vector<dxtrade::ListedAccount> listed;
  bool current_paper = true;
  for (const LoginAccount& a : accounts_) {
    listed.push_back({a.id, a.paper});
    if (a.id == current_) current_paper = a.paper;
  }
  // Built before current_ changes: the account list still names the old account as current, and
  // the switch message after it announces the move. The live account's own lists follow in the
  // same frame.
  std::vector<std::string> messages{dxtrade::account_list_message({current_, current_paper}, listed),
                                    dxtrade::account_switched_message(kLiveAccount)};
  current_ = kLiveAccount;
  for (std::string& m : account_messages(current_)) messages.push_back(std::move(m));
  push(messages);
}

// Affects requests that reach an OrderHold from now on. Those already past it are carried out as
// usual.
void DxtradeFace::stall_orders() {
  std::lock_guard lk(stall_m_);
  orders_stalled_ = true;
}

void DxtradeFace::resume_orders() {
  {
    // The flag changes under the lock, so a waiting request cannot test it, find it set and then
    // miss the wake-up. The notify comes after the unlock, so that woken threads can take the lock
    // at once.
    std::lock_guard lk(stall_m_);
    orders_stalled_ = false;
  }
  stall_changed_.notify_all();
}

// Counts requests waiting in an OrderHold as well as those being carried out, so it can be above 0
// for a moment without a stall.
std::size_t DxtradeFace::orders_held() const {
  std::lock_guard lk(stall_m_);
  return orders_held_;
}

DxtradeFace::OrderHold::OrderHold(DxtradeFace& face) : face_(face) {
  std::unique_lock lk(face_.stall_m_);
  // Counted before the wait, so a request shows up in orders_held while it is parked. If orders
  // are not stalled, the wait returns at once.
  ++face_.orders_held_;
  face_.stall_changed_.wait(lk, [this] { return !face_.orders_stalled_; });
}

// Counted until carried out, so that no count of 0 comes before the desk holds what was held.
DxtradeFace::OrderHold::~OrderHold() {
  std::lock_guard lk(face_.stall_m_);
  --face_.orders_held_;
}

// Turns market events into messages for the subscribed symbols and queues them as a single frame.
// With no client connected, or no event for a subscribed symbol, nothing is queued and on_sent is
// not called.
void DxtradeFace::publish(const std::vector<MarketEvent>& events,
                          const std::function<void(std::chrono::system_clock::time_point)>& on_sent) {
  std::set<std::string> quotes, depth, tas;
  {
    std::lock_guard lk(m_);
    if (peers_.empty()) return;
    // Copied so that reading the market and building the JSON run without m_. A subscription that
    // changes meanwhile counts from the next publish.
    quotes = quote_symbols_;
    depth = depth_symbols_;
    tas = tas_symbols_;
  }
  std::vector<std::string> messages;
  // A set, so twenty depth changes in one symbol lead to one ladder message rather than twenty.
  std::set<std::string> books;
  std::optional<DepthChange> stamp;
  const std::int64_t t = now_ms();
  for (const MarketEvent& e : events) {
    if (const auto* q = std::get_if<QuoteChange>(&e); q && quotes.count(q->symbol)) {
      messages.push_back(dxtrade::push_message("QUOTE", Json::array({{{"symbol", q->symbol},
                                                                      {"bid", q->bid},
                                                                      {"ask", q->ask},
                                                                      {"markPrice", on_grid((q->bid + q->ask) / 2)},
                                                                      {"date", t}}})
                                                            .dump()));
    } else if (const auto* p = std::get_if<Print>(&e)) {
      // One print can give two messages, as the subscriptions are separate: TRADE for quotes and
      // TIME_AND_SALE for the tape. The volume in TRADE is the market's total as it stands now,
      // while quantity is the size of this print.
      if (quotes.count(p->symbol)) {
        const SymbolBook b = market_.book(p->symbol);
        messages.push_back(dxtrade::push_message("TRADE", Json::array({{{"symbol", p->symbol},
                                                                        {"last", p->price},
                                                                        {"volume", b.volume},
                                                                        {"quantity", p->size},
                                                                        {"time", t},
                                                                        {"lastDirection", 1}}})
                                                              .dump()));
      }
      if (tas.count(p->symbol)) {
        messages.push_back(dxtrade::push_message(
            "TIME_AND_SALE", Json::array({{{"symbol", p->symbol},
                                           {"list", Json::array({{{"time", t},
                                                                  {"exchangeCode", "NSDQ"},
                                                                  {"price", p->price},
                                                                  {"size", static_cast<double>(p->size)},
                                                                  {"type", "TRADE"}}})}}})
                                 .dump()));
      }
    } else if (const auto* d = std::get_if<DepthChange>(&e); d && depth.count(d->symbol)) {
      books.insert(d->symbol);
      // A single change is a stamp: the market's own moves come in whole books anyway.
      if (events.size() == 1) stamp = *d;
    }
  }
  // A stamp is set only for a single event, so books then holds just that event's symbol and the
  // stamp cannot land on another ladder. With more events it is empty, and the ladders show the
  // books as they stand.
  for (const std::string& symbol : books) messages.push_back(ladder_message(symbol, stamp));
  if (!messages.empty()) push(messages, on_sent);
}

// Moves each locate at most one step per call, then sends what changed along with the metrics. An
// inquiry gets its offer in one tick; an offer the client accepts is filled in the next.
void DxtradeFace::tick() {
  std::vector<DxLocate> changed;
  {
    std::lock_guard lk(m_);
    const std::int64_t t = now_ms();
    for (DxLocate& l : locates_) {
      if (l.state == "PRICE_INQUIRED") {
        l.state = "LOCATE_OFFER_RECEIVED";
        l.offer_price = locate_rate(l.symbol);
        // Five minutes, or 300000 ms. An offer made at 1000000 is still open when a tick comes at
        // 1300000 and expires with one at 1300001.
        l.expires_ms = t + 5 * 60 * 1000;
        changed.push_back(l);
      } else if (l.state == "LOCATE_OFFER_ACCEPTED") {
        l.state = "LOCATE_FILLED";
        changed.push_back(l);
      } else if (l.state == "LOCATE_OFFER_RECEIVED" && t > l.expires_ms) {
        l.state = "EXPIRED";
        changed.push_back(l);
      }
    }
  }
  std::vector<std::string> messages;
  // Taken only now that m_ has been released above, which keeps the order of the two locks.
  // changed holds copies, so the message below needs no lock on the locates.
  std::lock_guard lists(lists_m_);
  // The metrics only when the market moved them, so a quiet account stays quiet.
  std::string metrics = metrics_message(current_);
  {
    std::lock_guard lk(m_);
    // Compares the whole message text with that of the last tick, so a difference in any figure
    // sends it. The first tick sends it in any case unless last_metrics_ already holds the same
    // text.
    if (metrics != last_metrics_) messages.push_back(metrics);
    last_metrics_ = std::move(metrics);
  }
  if (!changed.empty()) messages.push_back(locates_message(changed));
  if (!messages.empty()) push(messages);
}

// Registers the HTTP side. Handlers answer the caller directly, while the effect on orders,
// accounts and locates reaches the clients as pushed messages.
void DxtradeFace::add_routes() {
  server_.on("POST", "/api/auth/login", [this](const kit::RecordedRequest& req) {
    // With exceptions turned off, bad JSON gives a discarded value. That is not an object, so the
    // login fails instead of throwing; the other handlers rely on the same is_object test.
    const Json body = Json::parse(req.body, nullptr, false);
    const bool ok =
        body.is_object() && body.value("username", "") == kUsername && body.value("password", "") == password_;
    // A wrong password still answers 200. The failure shows only in the body and in the missing
    // session cookie.
    Reply r =
        json_reply(200, ok ? Json{{"loginInfoTO", {{"successful", true}}}}
                           : Json{{"loginInfoTO", {{"successful", false}, {"message", "Invalid login or password"}}}});
    if (ok) r.set_cookie("JSESSIONID=stand-" + std::to_string(now_ms()) + "; Path=/; HttpOnly; Secure");
    return r;
  });
  server_.on("POST", "/api/accounts/switch", [this](const kit::RecordedRequest& req) {
    const ControlRequest r = ControlServer::parse(req.method, req.target, req.body);
    const std::string id = r.param("accountId").value_or("");
    // Held across the check, the change of current_ and the push. Otherwise a tick could send the
    // new account's metrics ahead of the message that announces the switch.
    std::lock_guard lists(lists_m_);
    if (!listed(id)) {
      return json_reply(400, Json{{"errorCode", "ACCOUNT_NOT_FOUND"}, {"description", "No account " + id}});
    }
    current_ = id;
    // The account's lists follow the switch: a client empties its own on a switch and keeps only what comes.
    std::vector<std::string> messages{dxtrade::account_switched_message(id)};
    for (std::string& m : account_messages(id)) messages.push_back(std::move(m));
    push(messages);
    return json_reply(200, Json::object());
  });
  server_.on("POST", "/api/prospectiveMetrics/orders/single", [this](const kit::RecordedRequest& req) {
    const Json body = Json::parse(req.body, nullptr, false);
    std::string account = body.is_object() ? body.value("accountId", "") : "";
    if (account.empty()) account = current_account();
    // The same sum as stockBuyingPower in metrics_message. Change both together, or the preview
    // and the pushed metrics disagree.
    const double bp = (100000.0 + desk_.realized(account) + desk_.unrealized(account)) * 4;
    return json_reply(
        200, Json{{"resultingBP", bp}, {"estimatedBPEffect", 0.0}, {"metrics", {{"potentialDayTrader", false}}}});
  });
  server_.on("POST", "/api/orders/single", [this](const kit::RecordedRequest& req) {
    // Declared first, so that a stall holds the request before anything is read or placed. It is
    // also destroyed last, so the count drops only after the order has reached the desk and a
    // rejection has been pushed.
    const OrderHold hold(*this);
    const Json body = Json::parse(req.body, nullptr, false);
    if (!body.is_object() || !body.contains("legs") || !body["legs"].is_array() || body["legs"].empty()) {
      return json_reply(400, Json{{"errorCode", "BAD_REQUEST"}, {"description", "An order needs one leg"}});
    }
    const Json& leg = body["legs"][0];
    DeskOrder o;
    o.account = body.value("accountId", "");
    if (o.account.empty()) o.account = current_account();
    o.symbol = leg.value("symbol", "");
    // Anything other than SELL counts as a buy, a missing side included.
    o.buy = body.value("orderSide", "BUY") != "SELL";
    // The side alone gives the direction, so a sell sent as -100 becomes 100.
    o.quantity = std::abs(body.value("quantity", 0.0));
    const std::string type = body.value("orderType", "MARKET");
    o.market = type == "MARKET";
    // Any type but MARKET is treated as a limit order. Without a numeric limitPrice, o.limit keeps
    // its default.
    if (!o.market && body.contains("limitPrice") && body["limitPrice"].is_number()) o.limit = body["limitPrice"];
    o.tif = body.value("timeInForce", "DAY");
    const DeskOrder placed = desk_.place(o);
    // The HTTP answer is 200 with an order id even for a rejected order; the reason comes to the
    // clients as this pushed message.
    if (placed.status == DeskOrder::Status::Rejected) {
      const Json message{{"messageCategory", "TRADE_LOG"},
                         {"parametersTO",
                          {{"orderStatus", "REJECTED"},
                           {"rejectReason", placed.reject_reason},
                           {"symbol", placed.symbol},
                           {"orderCode", "S" + placed.id}}}};
      push({dxtrade::push_message("MESSAGE", Json::array({message}).dump(), std::string_view(placed.account))});
    }
    return json_reply(200, Json{{"orderId", std::stoll(placed.id)}, {"updateOrderId", std::stoll(placed.id)}});
  });
  server_.on("DELETE", "/api/orders/cancel", [this](const kit::RecordedRequest& req) {
    const OrderHold hold(*this);
    const ControlRequest r = ControlServer::parse(req.method, req.target, req.body);
    // The chain id is the same number as the order id in order_wire, so it can go straight to the
    // desk.
    const std::string id = r.param("orderChainId").value_or("");
    if (!desk_.cancel(id)) {
      return json_reply(400, Json{{"errorCode", "ORDER_NOT_FOUND"}, {"description", "No working order " + id}});
    }
    return json_reply(200, Json{{"orderChainId", id}});
  });
  server_.on("POST", "/api/positions/close", [this](const kit::RecordedRequest& req) {
    const OrderHold hold(*this);
    const Json body = Json::parse(req.body, nullptr, false);
    const bool keyed = body.is_object() && body.contains("positionKey") && body["positionKey"].is_object();
    const std::string symbol = keyed ? body["positionKey"].value("symbol", "") : "";
    std::string account = keyed ? body["positionKey"].value("accountId", "") : "";
    if (account.empty()) account = current_account();
    for (const DeskPosition& p : desk_.positions(account)) {
      // Flat positions are passed over, so closing one a second time ends in the 400 below once
      // the desk shows it as 0.
      if (p.symbol != symbol || p.quantity == 0) continue;
      DeskOrder o;
      o.account = p.account;
      o.symbol = p.symbol;
      // Closing is a market order the other way for the full size: -100 leads to a buy of 100, and
      // 50 to a sell of 50.
      o.buy = p.quantity < 0;
      o.quantity = std::abs(p.quantity);
      o.market = true;
      const DeskOrder placed = desk_.place(o);
      return json_reply(200, Json{{"orderId", std::stoll(placed.id)}});
    }
    return json_reply(400, Json{{"errorCode", "POSITION_NOT_FOUND"}, {"description", "No open position in " + symbol}});
  });
  // Makes the handler for one kind of subscription; the member pointer picks the set to change.
  // The inner lambda captures by value, because these parameters are gone by the time a request
  // arrives.
  const auto subscription = [this](std::set<std::string> DxtradeFace::*symbols, const char* field_of_entry) {
    return [this, symbols, field_of_entry](const kit::RecordedRequest& req) {
      const Json body = Json::parse(req.body, nullptr, false);
      const auto names = [&](const char* key) {
        std::vector<std::string> out;
        // A missing or malformed list counts as empty, so such a request changes nothing and still
        // gets a 200.
        if (!body.is_object() || !body.contains(key) || !body[key].is_array()) return out;
        for (const Json& e : body[key]) {
          if (e.is_string()) out.push_back(e);
          // A non-null field_of_entry admits object entries as well as plain strings, but only
          // those with the ORDER filter, the one that ladder_message reports.
          if (e.is_object() && field_of_entry && e.value("modelFilter", "") == "ORDER")
            out.push_back(e.value("symbol", ""));
        }
        return out;
      };
      std::lock_guard lk(m_);
      // Adds come before removals, so a symbol in both lists ends up unsubscribed. The sets belong
      // to the face and not to a connection: one client's change applies to all.
      for (const std::string& s : names("symbolsToAdd")) (this->*symbols).insert(s);
      for (const std::string& s : names("symbolsToRemove")) (this->*symbols).erase(s);
      return json_reply(200, Json::object());
    };
  };
  server_.on("PUT", "/api/marketdata", subscription(&DxtradeFace::quote_symbols_, nullptr));
  server_.on("PUT", "/api/marketdepth", subscription(&DxtradeFace::depth_symbols_, "symbol"));
  server_.on("PUT", "/api/timeandsale", subscription(&DxtradeFace::tas_symbols_, nullptr));
  server_.on("PUT", "/api/instruments/subscribeInstrumentSymbols",
             [](const kit::RecordedRequest&) { return json_reply(200, Json::object()); });
  server_.on("POST", "/api/orders/historyToOrders",
             [](const kit::RecordedRequest&) { return json_reply(200, Json::object()); });
  server_.on("GET", "/api/suggest/multiasset", [this](const kit::RecordedRequest& req) {
    const ControlRequest r = ControlServer::parse(req.method, req.target, req.body);
    std::string text = r.param("text").value_or("");
    // The unsigned char matters: toupper is undefined for the negative values that a plain char
    // can hold.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
    Json suggests = Json::array();
    for (const std::string& symbol : market_.symbols()) {
      // rfind with position 0 can match only at the start, so this is a prefix test: "aa" finds
      // AAPL, "ap" does not. An empty text finds nothing rather than everything.
      if (text.empty() || symbol.rfind(text, 0) != 0) continue;
      suggests.push_back({{"id", std::stoll(instrument_id(symbol))},
                          {"name", symbol},
                          {"description", symbol + " INC"},
                          {"type", "STOCK"},
                          {"exchange", "NASDAQ"},
                          {"tickSize", 0.01}});
    }
    return json_reply(200, Json{{"root", {{"suggests", suggests}}}});
  });
  server_.on("GET", "/api/instruments/info", [this](const kit::RecordedRequest& req) {
    const ControlRequest r = ControlServer::parse(req.method, req.target, req.body);
    const std::string symbol = r.param("symbol").value_or("");
    if (!market_.known(symbol)) {
      return json_reply(404, Json{{"errorCode", "NOT_FOUND"}, {"description", "No instrument " + symbol}});
    }
    // The id is a string here but a number in the suggestions above. TSLA is the one symbol not
    // easy to borrow, in line with its higher locate_rate.
    return json_reply(
        200, Json{{"id", instrument_id(symbol)},
                  {"symbol", symbol},
                  {"description", symbol + " INC"},
                  {"type", "STOCK"},
                  {"currency", "USD"},
                  {"precision", 2},
                  {"priceIncrement", 0.01},
                  {"quantityIncrement", 1.0},
                  {"lotSize", 1.0},
                  {"multiplier", 1.0},
                  {"open", true},
                  {"additionalFields", {{"EASY_TO_BORROW", symbol == "TSLA" ? "false" : "true"}}}});
  });
  server_.on("POST", "/api/shortlocate/issue", [this](const kit::RecordedRequest& req) {
    const ControlRequest r = ControlServer::parse(req.method, req.target, req.body);
    DxLocate l;
    l.symbol = r.param("symbol").value_or("");
    char* end = nullptr;
    const std::string quantity = r.param("quantity").value_or("");
    l.quantity = std::strtoll(quantity.c_str(), &end, 10);
    // end marks where parsing stopped, so "100x" fails on the x, while "0" and "-5" fail the sign
    // test.
    if (quantity.empty() || *end != '\0' || l.quantity <= 0) {
      return json_reply(400, Json{{"message", "Quantity must be a positive whole number"}});
    }
    if (!market_.known(l.symbol))
      return json_reply(200, Json{{"status", "FAILED"}, {"message", "Unknown symbol " + l.symbol}});
    l.created_ms = now_ms();
    l.state = "PRICE_INQUIRED";
    // 100000 shares still go through as an inquiry; 100001 are rejected at once. The request is
    // answered with OK and an id either way, and the rejection travels in the pushed locate.
    if (l.quantity > 100000) {
      l.state = "REJECTED";
      l.reject_reason = "No shares available for that quantity";
    }
    {
      std::lock_guard lk(m_);
      // The id is set before the copy goes into the list, and under the same lock, so no two
      // locates share one and the stored entry matches the message and the answer.
      l.id = next_locate_++;
      locates_.push_back(l);
    }
    push({locates_message({l})});
    return json_reply(200, Json{{"status", "OK"}, {"shortLocateOrderId", l.id}});
  });
  const auto answer_locate = [this](bool accept) {
    return [this, accept](const kit::RecordedRequest& req) {
      const ControlRequest r = ControlServer::parse(req.method, req.target, req.body);
      const std::string id = r.param(accept ? "shortLocateOrderId" : "locateId").value_or("");
      // A copy, so that the message can be built after m_ is released; push locks it again.
      std::optional<DxLocate> changed;
      {
        std::lock_guard lk(m_);
        for (DxLocate& l : locates_) {
          // Only an open offer can be answered, so a second accept gets the 400. The state decides
          // and not the clock: an offer past its time stays open until tick marks it EXPIRED. Ids
          // are compared as text, so "07" does not match 7.
          if (std::to_string(l.id) != id || l.state != "LOCATE_OFFER_RECEIVED") continue;
          if (accept) {
            // Accepting only marks the locate; the next tick fills it.
            l.state = "LOCATE_OFFER_ACCEPTED";
          } else {
            l.declined = true;
            l.state = "DECLINED";
          }
          changed = l;
        }
      }
      if (!changed) return json_reply(400, Json{{"message", "No open locate offer " + id}});
      if (accept) {
        push({locates_message({*changed})});
      } else {
        // Locate orders have no declined state of their own: the decline comes as an update.
        push({dxtrade::push_message("SHORT_LOCATE_UPDATE",
                                    Json{{"id", id},
                                         {"symbol", changed->symbol},
                                         {"requestedQuantity", changed->quantity},
                                         {"destination", "LOCATE1"},
                                         {"status", "DECLINED"},
                                         {"createdTime", changed->created_ms}}
                                        .dump(),
                                    std::string_view(kAccount))});
      }
      return json_reply(200, Json{{"status", "OK"}});
    };
  };
  server_.on("POST", "/api/shortlocate/accept", answer_locate(true));
  server_.on("POST", "/api/shortlocate/decline", answer_locate(false));
}

nlohmann::json DxtradeFace::state() const {
  // Read before m_ is taken, because current_account locks lists_m_, which has to come first.
  const std::string current = current_account();
  std::lock_guard lk(m_);
  Json locates = Json::array();
  for (const DxLocate& l : locates_) {
    Json j{{"id", l.id}, {"symbol", l.symbol}, {"quantity", l.quantity}, {"state", l.state}};
    if (l.offer_price > 0) j["offer_price"] = l.offer_price;
    locates.push_back(j);
  }
  // orders_held locks stall_m_ while m_ is held. That works as long as no code takes m_ while it
  // holds stall_m_.
  return {{"locates", locates},
          {"account", current},
          {"connections", peers_.size()},
          {"orders_held", orders_held()},
          {"subscriptions", {{"quotes", quote_symbols_}, {"depth", depth_symbols_}, {"time_and_sales", tas_symbols_}}}};
}

}  // namespace orvane::testkit::stand
