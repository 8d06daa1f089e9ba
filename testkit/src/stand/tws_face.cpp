/*
 * Plays the TWS gateway for API clients, with an order desk and the scripted market behind it.
 * Each connection runs serve(), which registers a Link and hands each message to answer(); that
 * replies at once and notes subscriptions. Later traffic goes the other way: publish() sends
 * market events to matching subscriptions, and the desk's listeners send order changes and profit
 * figures. One lock, m_, guards the links, their subscriptions, the placers of orders and the
 * drill settings. Orders are placed, changed and cancelled on the desk without that lock, because
 * the desk calls back into methods that take it.
 */
#include "stand/tws_face.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "testkit/tws/gateway_messages.hpp"

namespace orvane::testkit::stand {

using tws::FakeTwsSession;
using tws::Fields;

namespace {

// The server version the gateway speaks, the newest one the protocol documentation the fakes follow lists.
constexpr int kServerVersion = 176;

// Two decimals throughout, so 187.5 goes out as "187.50"; the average price in publish() needs
// more and formats its own.
std::string price_text(double p) {
  return fmt::format("{:.2f}", p);
}

std::string quantity_text(double q) {
  return fmt::format("{}", q);
}

// A message shorter than expected reads as empty fields instead of running past its end. The
// reference points into the message or at the static string, so it must not outlive the message.
const std::string& field(const Fields& f, std::size_t i) {
  static const std::string empty;
  return i < f.size() ? f[i] : empty;
}

// The whole text has to be a number: "10" gives 10, while "10x" gives the fallback. An empty text
// needs the first test, since there the end already sits on the closing zero.
double number(const std::string& text, double otherwise = 0) {
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  return end != text.c_str() && *end == '\0' ? v : otherwise;
}

// TWS's words for the desk's states.
std::string tws_status(DeskOrder::Status s) {
  // A rejected order is told as "Inactive", the word TWS has for it. The return after the switch
  // serves only a value outside the named states.
  switch (s) {
    case DeskOrder::Status::Working:
      return "Submitted";
    case DeskOrder::Status::Filled:
      return "Filled";
    case DeskOrder::Status::Cancelled:
      return "Cancelled";
    case DeskOrder::Status::Rejected:
      return "Inactive";
  }
  return "Submitted";
}

struct Subscription {
  std::string kind;  // "depth", "ticks" (tick-by-tick), "quotes" (market data)
  std::string symbol;
  // Positions count from 0, so 10 rows means positions 0 to 9. Only depth uses it.
  int rows = 10;
  std::string tick_type;  // of a tick-by-tick request: "Last", "AllLast", "BidAsk"
};

}  // namespace

// Symbols outside these three share the id "1", so a con id alone does not tell them apart.
std::string con_id_of(const std::string& symbol) {
  if (symbol == "AAPL") return "265598";
  if (symbol == "MSFT") return "272093";
  if (symbol == "TSLA") return "76792991";
  return "1";
}

// One connected client. The session belongs to the serve() call that made the link, and the
// pointer holds only as long as that call runs. The link leaves links_ under the face's lock
// before serve() returns, so whoever walks links_ under that lock finds live sessions.
struct TwsFace::Link {
  FakeTwsSession* session = nullptr;
  std::string client_id;  // as its startApi named it
  // The connection's own answers and the market's messages come from different threads; this lock
  // lets one message through at a time. It is taken after the face's lock where both are held, and
  // that order has to stay.
  std::mutex send_m;
  std::map<std::string, Subscription> subscriptions;  // by request id; guarded by the face's lock
  std::string pnl_request;                            // guarded by the face's lock

  void send(const Fields& f) {
    std::lock_guard lk(send_m);
    session->send(f);
  }
};

// An order change goes to broadcast_order(), and a changed position to tick(), which sends the new
// profit figures to clients that asked for them.
TwsFace::TwsFace(ScriptedMarket& market)
    : market_(market), desk_(market), gateway_([this](FakeTwsSession& s) { serve(s); }) {
  // A fill reaches the client as the order's new status; positions as it asks for them.
  desk_.listen({[this](const DeskOrder& o) { broadcast_order(o); }, nullptr, [this](const DeskPosition&) { tick(); }});
}

TwsFace::~TwsFace() = default;

// Handles one connection from handshake to end, and returns when no further message can be read.
void TwsFace::serve(FakeTwsSession& s) {
  int next_id = 0;
  {
    std::lock_guard lk(m_);
    // Above every id in use: the client numbers its orders from here.
    next_id = 100000 + static_cast<int>(desk_.orders().size());
  }
  const auto start = s.accept(kServerVersion, kAccount, next_id);
  // Without a completed handshake no link is made, so nothing is ever broadcast to this
  // connection.
  if (!start) return;
  auto link = std::make_shared<Link>();
  link->session = &s;
  link->client_id = start->size() > 2 ? (*start)[2] : "0";
  {
    std::lock_guard lk(m_);
    // From here on broadcasts and market events can reach the client, even before its first
    // request is read.
    links_.push_back(link);
  }
  while (auto m = s.read_message()) {
    // answer() reads the first field unchecked, so an empty message must not get there.
    if (!m->empty()) answer(*link, *m);
  }
  // Waits for a publish() or broadcast in progress, which may still be sending on this session.
  std::lock_guard lk(m_);
  std::erase(links_, link);
}

// The caller holds m_, since placers_ is read here. Two messages go out, the order and then its
// status; with 40 of 100 filled the status says 40 filled and 60 remaining.
void TwsFace::send_order(Link& link, const DeskOrder& o) {
  const auto placer = placers_.find(o.id);
  const bool by_hand = placer == placers_.end();
  tws::OpenOrderFixture f;
  // TWS reports an order placed by hand with order id 0 and client 0, and each API client's order with the
  // client that placed it, to whichever client asks; only the placer may cancel it.
  f.order_id = by_hand ? 0 : std::atoi(o.id.c_str());
  f.client_id = by_hand ? "0" : placer->second;
  f.con_id = con_id_of(o.symbol);
  f.symbol = o.symbol;
  f.action = o.buy ? "BUY" : "SELL";
  f.quantity = quantity_text(o.quantity);
  f.order_type = o.market ? "MKT" : "LMT";
  f.lmt_price = o.market ? "0" : price_text(o.limit);
  f.tif = o.tif;
  f.account = o.account;
  f.status = tws_status(o.status);
  // Carries the desk's id, which keeps orders placed by hand apart although they all go out with
  // order id 0.
  f.perm_id = o.id;
  link.send(tws::open_order(f));
  link.send(tws::order_status(f.order_id, f.status, quantity_text(o.filled), quantity_text(o.quantity - o.filled),
                              price_text(o.average_price), f.client_id, f.perm_id));
}

// Picks the reply by the message id in the first field; an id without a branch is ignored. Where a
// version follows the id, the request id is field 2, otherwise field 1. Lists end with a message
// of their own, sent even when the list is empty, as the client waits for it.
void TwsFace::answer(Link& link, const Fields& f) {
  const std::string& id = f[0];
  if (id == "17") {  // reqManagedAccts
    link.send({"15", "1", kAccount});
  } else if (id == "61") {  // reqPositions
    for (const DeskPosition& p : desk_.positions()) {
      link.send(tws::position(p.account, con_id_of(p.symbol), p.symbol, quantity_text(p.quantity),
                              price_text(p.average_cost)));
    }
    link.send({"62", "1"});
  } else if (id == "16" || id == "5" || id == "15") {  // reqAllOpenOrders, reqOpenOrders, reqAutoOpenOrders
    const auto working = desk_.working_orders();
    // Held over the list and its end marker, so no broadcast falls between them. The working
    // orders were fetched before it.
    std::lock_guard lk(m_);
    for (const DeskOrder& o : working) {
      if (!left_out_.contains(o.id)) send_order(link, o);
    }
    link.send({"53", "1"});
  } else if (id == "62") {  // reqAccountSummary: version, request id, group, tags
    const std::string& req = field(f, 2);
    const double unrealized = desk_.unrealized();
    const double realized = desk_.realized();
    // The account starts at 100000. With 250 realized and 50 lost on open positions, cash is
    // 100250, net liquidation 100200 and buying power 400800.
    const double cash = 100000.0 + realized;
    const double net = cash + unrealized;
    const std::vector<std::pair<std::string, double>> rows{
        {"NetLiquidation", net}, {"TotalCashValue", cash},      {"BuyingPower", net * 4},
        {"AvailableFunds", net}, {"EquityWithLoanValue", net},  {"InitMarginReq", 0},
        {"MaintMarginReq", 0},   {"UnrealizedPnL", unrealized}, {"RealizedPnL", realized}};
    for (const auto& [tag, value] : rows) link.send(tws::account_summary(req, kAccount, tag, price_text(value)));
    link.send({"64", "1", req});
  } else if (id == "92") {  // reqPnL: request id, account, model code
    {
      std::lock_guard lk(m_);
      // Remembered so that tick() can send later figures; a new request takes the place of the old
      // one.
      link.pnl_request = field(f, 1);
    }
    link.send(tws::pnl(field(f, 1), price_text(desk_.realized() + desk_.unrealized()), price_text(desk_.unrealized()),
                       price_text(desk_.realized())));
  } else if (id == "3") {  // placeOrder
    DeskOrder o;
    o.id = field(f, 1);
    o.symbol = field(f, 3);
    o.buy = field(f, 16) == "BUY";
    o.quantity = number(field(f, 17));
    o.market = field(f, 18) == "MKT";
    o.limit = number(field(f, 19));
    o.tif = field(f, 21).empty() ? "DAY" : field(f, 21);
    o.account = field(f, 23).empty() ? kAccount : field(f, 23);
    std::optional<std::string> refusal;
    bool theirs = false;
    {
      std::lock_guard lk(m_);
      // Takes the refusal and clears it in one step under the lock, so exactly one placeOrder gets
      // it, from whichever client comes first, a modification included.
      refusal.swap(refusal_);
      const auto placer = placers_.find(o.id);
      theirs = placer != placers_.end() && placer->second != link.client_id;
      // Before the desk takes it: a marketable order fills, and is told, within place().
      if (!refusal && placer == placers_.end()) placers_[o.id] = link.client_id;
    }
    if (refusal) {
      // The order never reaches the desk and no placer was noted, so the id remains unused.
      link.send(tws::order_rejected(std::atoi(o.id.c_str()), *refusal));
      return;
    }
    if (theirs) {
      // The stand numbers every client's orders apart, so a used id is another client's: TWS would take it as
      // a new order of this client; the stand, holding one order per id, refuses it.
      link.send(tws::error_message(o.id, "103", "Duplicate order id"));
      return;
    }
    if (desk_.order(o.id)) {
      // An id seen before is a modification of that order.
      if (!desk_.modify(o.id, o.quantity, o.market ? std::nullopt : std::optional<double>(o.limit))) {
        link.send(tws::error_message(o.id, "104", "Cannot modify a filled order."));
      }
      return;
    }
    // Nothing is sent here for an accepted order; its status comes through the desk's listener.
    const DeskOrder placed = desk_.place(o);
    if (placed.status == DeskOrder::Status::Rejected) {
      link.send(tws::error_message(placed.id, "201", "Order rejected - reason:" + placed.reject_reason));
    }
  } else if (id == "4") {  // cancelOrder: version, order id, manual cancel time
    const std::string& order_id = field(f, 2);
    bool ours = false;
    {
      // Released before the cancel below, whose status change comes back through broadcast_order()
      // and the same lock.
      std::lock_guard lk(m_);
      const auto placer = placers_.find(order_id);
      ours = placer != placers_.end() && placer->second == link.client_id;
    }
    // The id names an order of this client's own numbering; another client's order of that id is not it.
    if (!ours) {
      link.send(tws::error_message(order_id, "10147",
                                   "OrderId " + order_id + " that needs to be cancelled is not found."));
    } else if (!desk_.cancel(order_id)) {
      link.send(tws::error_message(
          order_id, "10148",
          "OrderId " + order_id + " that needs to be cancelled cannot be cancelled, state: Filled."));
    }
  } else if (id == "10") {  // reqMktDepth: version, ticker id, the contract, rows, smart depth, options
    Subscription sub{"depth", field(f, 4), static_cast<int>(number(field(f, 15), 10)), ""};
    {
      std::lock_guard lk(m_);
      // Entered before the snapshot is read, so no change is lost between the two. The request ids
      // of all kinds share this map, and one used again replaces the earlier subscription.
      link.subscriptions[field(f, 2)] = sub;
    }
    for (const MarketEvent& e : market_.snapshot(sub.symbol)) {
      if (const auto* d = std::get_if<DepthChange>(&e); d && d->position < sub.rows) {
        // The "0" after the market maker is the operation insert: the client's book starts empty
        // and is built row by row.
        link.send({"13", "1", field(f, 2), std::to_string(d->position), "NSDQ", "0", d->bid ? "1" : "0",
                   price_text(d->price), std::to_string(d->size), "1"});
      }
    }
  } else if (id == "97") {  // reqTickByTickData: request id, the contract, tick type, count, ignore size
    std::lock_guard lk(m_);
    // Rows stay 0, as ticks have no depth; the tick type decides in publish() whether prints or
    // quotes are sent.
    link.subscriptions[field(f, 1)] = Subscription{"ticks", field(f, 3), 0, field(f, 14)};
  } else if (id == "1") {  // reqMktData: version, ticker id, the contract, generic ticks, snapshot
    std::lock_guard lk(m_);
    link.subscriptions[field(f, 2)] = Subscription{"quotes", field(f, 4), 0, ""};
  } else if (id == "11" || id == "2") {  // cancelMktDepth, cancelMktData: version, id
    std::lock_guard lk(m_);
    // Erasing an id that is not there does nothing, so a repeated cancel is harmless.
    link.subscriptions.erase(field(f, 2));
  } else if (id == "98") {  // cancelTickByTickData: request id
    std::lock_guard lk(m_);
    link.subscriptions.erase(field(f, 1));
  } else if (id == "9") {  // reqContractDetails: version, request id, the contract
    const std::string& req = field(f, 2);
    const std::string& symbol = field(f, 4);
    if (market_.known(symbol)) {
      tws::ContractDetailsFixture d;
      d.con_id = con_id_of(symbol);
      d.symbol = symbol;
      d.long_name = symbol + " INC";
      link.send(tws::contract_details(req, d));
      link.send({"52", "1", req});
    } else {
      // The error stands in for the end marker, which only a known symbol gets.
      link.send(tws::error_message(req, "200", "No security definition has been found for the request"));
    }
  } else if (id == "81") {  // reqMatchingSymbols: request id, pattern
    std::vector<tws::SymbolSampleFixture> found;
    std::string pattern = field(f, 2);
    // Upper case first, so "ms" finds MSFT if the market has it. The unsigned parameter matters
    // because toupper is undefined for negative characters.
    std::transform(pattern.begin(), pattern.end(), pattern.begin(), [](unsigned char c) { return std::toupper(c); });
    for (const std::string& symbol : market_.symbols()) {
      // An empty text is a prefix of every symbol, so it is ruled out and gives an empty list.
      if (!pattern.empty() && symbol.rfind(pattern, 0) == 0) {
        tws::SymbolSampleFixture s;
        s.con_id = con_id_of(symbol);
        s.symbol = symbol;
        s.description = symbol + " INC";
        found.push_back(s);
      }
    }
    link.send(tws::symbol_samples(field(f, 1), found));
  } else if (id == "49") {  // reqCurrentTime
    link.send({"49", "1", std::to_string(std::time(nullptr))});
  }
}

// Hides a working order from the open-order listings until report_again(); its status changes are
// still broadcast. False means that no working order has this id, and nothing is noted then.
bool TwsFace::leave_out_of_listings(const std::string& id) {
  const auto working = desk_.working_orders();
  if (std::none_of(working.begin(), working.end(), [&](const DeskOrder& o) { return o.id == id; })) return false;
  std::lock_guard lk(m_);
  left_out_.insert(id);
  return true;
}

bool TwsFace::report_again(const std::string& id) {
  const auto working = desk_.working_orders();
  const auto found = std::find_if(working.begin(), working.end(), [&](const DeskOrder& o) { return o.id == id; });
  if (found == working.end()) return false;
  {
    // The lock ends with this block because broadcast_order() takes it again.
    std::lock_guard lk(m_);
    left_out_.erase(id);
  }
  broadcast_order(*found);
  return true;
}

// An order without a known placer goes to every client, any other only to links with the placer's
// client id. A client that reconnects under the same id therefore hears of its earlier orders.
void TwsFace::broadcast_order(const DeskOrder& o) {
  std::lock_guard lk(m_);
  const auto placer = placers_.find(o.id);
  for (const auto& link : links_) {
    if (placer == placers_.end() || placer->second == link->client_id) send_order(*link, o);
  }
}

void TwsFace::tick() {
  // The desk is asked before the lock is taken, and all clients get the same figures.
  const double unrealized = desk_.unrealized();
  const double realized = desk_.realized();
  std::lock_guard lk(m_);
  for (const auto& link : links_) {
    if (link->pnl_request.empty()) continue;
    link->send(
        tws::pnl(link->pnl_request, price_text(realized + unrealized), price_text(unrealized), price_text(realized)));
  }
}

// Sends each event to each subscription it fits, holding the lock throughout so that links and
// subscriptions stand still. on_sent is called at most once, just before the first message, and
// not at all when nobody subscribes to what changed.
void TwsFace::publish(const std::vector<MarketEvent>& events,
                      const std::function<void(std::chrono::system_clock::time_point)>& on_sent) {
  bool told = false;
  const auto tell = [&] {
    if (on_sent && !told) on_sent(std::chrono::system_clock::now());
    told = true;
  };
  std::lock_guard lk(m_);
  for (const auto& link : links_) {
    for (const auto& [req, sub] : link->subscriptions) {
      for (const MarketEvent& e : events) {
        if (const auto* d = std::get_if<DepthChange>(&e)) {
          if (sub.kind != "depth" || d->symbol != sub.symbol || d->position >= sub.rows) continue;
          tell();
          link->send({"13", "1", req, std::to_string(d->position), "NSDQ", std::to_string(d->operation),
                      d->bid ? "1" : "0", price_text(d->price), std::to_string(d->size), "1"});
        } else if (const auto* p = std::get_if<Print>(&e)) {
          if (p->symbol != sub.symbol) continue;
          const auto now = std::chrono::system_clock::now();
          const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
          const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
          if (sub.kind == "ticks" && sub.tick_type != "BidAsk") {
            tell();
            // The type is 1 for "Last" and 2 for "AllLast"; quotes go out below as type 3.
            link->send({"99", req, sub.tick_type == "Last" ? "1" : "2", std::to_string(seconds), price_text(p->price),
                        std::to_string(p->size), "0", "NSDQ", ""});
          } else if (sub.kind == "quotes") {
            const SymbolBook b = market_.book(p->symbol);
            // Turnover 60000 over a volume of 400 gives 150.0000. Before any volume the print's
            // own price serves, which avoids dividing by zero.
            const double vwap = b.volume > 0 ? b.turnover / static_cast<double>(b.volume) : p->price;
            tell();
            link->send({"1", "6", req, "4", price_text(p->price), std::to_string(p->size), "0"});
            // Tick type 48 packs price, size, time in milliseconds, total volume and average price
            // into one text split by semicolons.
            link->send(
                {"46", "6", req, "48",
                 fmt::format("{};{};{};{};{:.4f};false", price_text(p->price), p->size, millis, b.volume, vwap)});
          }
        } else if (const auto* q = std::get_if<QuoteChange>(&e)) {
          if (q->symbol != sub.symbol) continue;
          if (sub.kind == "quotes") {
            tell();
            // Tick type 1 is the bid and 2 the ask, each with its size in the same message.
            link->send({"1", "6", req, "1", price_text(q->bid), std::to_string(q->bid_size), "0"});
            link->send({"1", "6", req, "2", price_text(q->ask), std::to_string(q->ask_size), "0"});
          } else if (sub.kind == "ticks" && sub.tick_type == "BidAsk") {
            const auto seconds =
                std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                    .count();
            tell();
            link->send({"99", req, "3", std::to_string(seconds), price_text(q->bid), price_text(q->ask),
                        std::to_string(q->bid_size), std::to_string(q->ask_size), "0"});
          }
        }
      }
    }
  }
}

// Kept until the next placeOrder takes it; a second call before that replaces the reason.
void TwsFace::refuse_next_order(std::string reason) {
  std::lock_guard lk(m_);
  refusal_ = std::move(reason);
}

// Counts by kind over all connected clients. A kind nobody subscribes to is missing from the map,
// not zero.
std::map<std::string, std::size_t> TwsFace::subscriptions() const {
  std::lock_guard lk(m_);
  std::map<std::string, std::size_t> out;
  for (const auto& link : links_) {
    for (const auto& [req, sub] : link->subscriptions) ++out[sub.kind];
  }
  return out;
}

}  // namespace orvane::testkit::stand
