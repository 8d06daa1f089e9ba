/*
 * Answers the issue, accept and decline calls of a short locate API and pushes the matching order
 * messages over a websocket. An HTTP handler changes the order under the shared mutex and queues a
 * message in the outbox; the session loop takes the outbox, sends each message and records it in
 * sent. Tests wait on sent, so a push counts once it has gone out, not when it is queued. The
 * server's handlers share ownership of this state with the desk.
 */
#include "testkit/dxtrade/fake_locate_desk.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <utility>

#include "testkit/kit/query.hpp"

namespace orvane::testkit::dxtrade {

namespace {

using nlohmann::json;

// The longest wait for a client frame before the session looks at the outbox again, so a push
// queued on a quiet connection goes out after about 25 ms at most.
constexpr std::chrono::milliseconds kPoll{25};
constexpr std::int64_t kOfferValidMs = 60'000;

std::string query_value(const kit::RecordedRequest& req, std::string_view name) {
  return kit::query_value(req.target, name).value_or("");
}

// Wall clock time in milliseconds since the Unix epoch, because the value goes out to the client
// as createdTime.
std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

kit::Reply json_reply(int status, const json& body) {
  return kit::Reply::text(status, body.dump());
}

// One locate order as the desk keeps it and pushes it.
struct LocateOrder {
  std::int64_t id = 0;
  std::string symbol;
  std::int64_t quantity = 0;
  std::string provider;
  std::int64_t created_ms = 0;
  std::int64_t expires_ms = 0;
  double rate = 0;
  std::string state;

  // Builds the message from the current state, so the same order reads differently as it advances.
  // With quantity 200 and rate 0.25, PRICE_INQUIRED shows offerQuantity 0 and totalPrice 0, an
  // offer shows 200 and 50, and only acceptance fills filledQuantity and fillPrice.
  json wire(const std::string& account) const {
    const bool offered = state != "PRICE_INQUIRED";
    return json{{"orderId", id},
                {"accountId", account},
                {"accountCode", account},
                {"createdTime", created_ms},
                {"state", state},
                {"symbol", symbol},
                {"requestedQuantity", quantity},
                {"offerQuantity", offered ? quantity : 0},
                {"filledQuantity", state == "LOCATE_OFFER_ACCEPTED" ? quantity : 0},
                {"offerPrice", offered ? rate : 0.0},
                {"fillPrice", state == "LOCATE_OFFER_ACCEPTED" ? rate : 0.0},
                {"totalPrice", offered ? rate * static_cast<double>(quantity) : 0.0},
                {"provider", provider},
                {"expiresIn", offered ? expires_ms : 0},
                {"rejectReason", nullptr}};
  }
};

}  // namespace

struct FakeLocateDesk::State {
  Options options;
  mutable std::mutex m;
  mutable std::condition_variable changed;
  std::int64_t next_id = 0;
  std::map<std::int64_t, LocateOrder> orders;
  // Holds messages until a session swaps them out; both this queue and sent are guarded by m.
  std::deque<std::string> outbox;
  std::vector<std::string> sent;

  // The caller holds m. The body is serialized here, so later changes to the order don't alter a
  // message already queued.
  void push(std::string type, const json& body) {
    outbox.push_back(push_message(type, body.dump(), options.account_id));
  }
  void push_order(const LocateOrder& order) {
    push("SHORT_LOCATE_ORDER", json::array({order.wire(options.account_id)}));
  }

  kit::Reply issue(const kit::RecordedRequest& req) {
    const std::string symbol = query_value(req, "symbol");
    std::int64_t quantity = 0;
    try {
      // stoll throws both for text that doesn't start with a number and for one out of range, and
      // either ends in the 400 below.
      quantity = std::stoll(query_value(req, "quantity"));
    } catch (...) {
      return json_reply(400, {{"error", "quantity must be a whole number"}});
    }
    std::lock_guard lk(m);
    const auto& refused = options.no_borrow;
    // Business refusals answer HTTP 200 with status FAILED, unlike malformed input. They return
    // before next_id advances, so a refused request uses up no order id and pushes nothing.
    if (std::find(refused.begin(), refused.end(), symbol) != refused.end()) {
      return json_reply(200, {{"status", "FAILED"}, {"message", "No shares available to borrow for " + symbol}});
    }
    // A quantity equal to the inventory is still offered. Orders don't reduce the inventory, so
    // each request is compared with the full figure.
    if (quantity > options.inventory) {
      return json_reply(200,
                        {{"status", "FAILED"},
                         {"message", "Requested quantity exceeds available " + std::to_string(options.inventory)}});
    }
    LocateOrder order;
    order.id = next_id++;
    order.symbol = symbol;
    order.quantity = quantity;
    order.provider = options.destinations.empty() ? "" : options.destinations.front();
    order.created_ms = now_ms();
    order.rate = options.rate_per_share;
    order.state = "PRICE_INQUIRED";
    // The inquiry is pushed before the state changes, so the client sees two messages for one
    // issue call: first the bare inquiry, then the offer with price and expiry.
    push_order(order);
    order.state = "LOCATE_OFFER_RECEIVED";
    // An absolute time, not a duration: an order created at 1,000 expires at 61,000.
    order.expires_ms = order.created_ms + kOfferValidMs;
    push_order(order);
    orders[order.id] = order;
    changed.notify_all();
    return json_reply(200, {{"status", "PENDING"}, {"orderId", order.id}});
  }

  // accept and decline: the order by the id the call names, or the 400 of an unknown one.
  LocateOrder* order_named(const std::string& id) {
    // Ids are compared as text, so "7" finds order 7 but "007" doesn't. The caller must hold m for
    // as long as it uses the pointer, which stays valid until that order is erased.
    for (auto& [n, order] : orders) {
      if (std::to_string(n) == id) return &order;
    }
    return nullptr;
  }

  kit::Reply accept(const kit::RecordedRequest& req) {
    const auto id = query_value(req, "shortLocateOrderId");
    std::lock_guard lk(m);
    auto order = order_named(id);
    if (!order) return json_reply(400, {{"error", "Unknown short locate order " + id}});
    order->state = "LOCATE_OFFER_ACCEPTED";
    push_order(*order);
    changed.notify_all();
    return json_reply(200, {{"status", "OK"}});
  }

  kit::Reply decline(const kit::RecordedRequest& req) {
    const auto id = query_value(req, "locateId");
    std::lock_guard lk(m);
    auto order = order_named(id);
    if (!order) return json_reply(400, {{"error", "Unknown short locate order " + id}});
    // The copy keeps the id and the message fields independent of the map node that erase
    // destroys.
    const LocateOrder o = *order;
    push("SHORT_LOCATE_UPDATE", json{{"id", std::to_string(o.id)},
                                     {"symbol", o.symbol},
                                     {"requestedQuantity", o.quantity},
                                     {"destination", o.provider},
                                     {"status", "DECLINED"},
                                     {"createdTime", o.created_ms}});
    // Once erased, the id is unknown, so a second decline or a later accept gets the 400.
    orders.erase(o.id);
    changed.notify_all();
    return json_reply(200, {{"status", "OK"}});
  }

  void session(kit::WsPeer& peer) {
    peer.send_text(tracking_frame("5e1d0c4b-7a2f-4b8e-9c3d-2f1a0b9c8d7e"));
    peer.send_text(
        push_frame({accounts_message(options.account_id, true),
                    push_message("SHORT_LOCATE_DESTINATIONS", json{{"destinationCodes", options.destinations}}.dump(),
                                 options.account_id)}));
    for (;;) {
      std::deque<std::string> out;
      {
        std::lock_guard lk(m);
        // Swapping empties the queue in one short locked step, and the sends then run without the
        // lock, so a slow peer doesn't block the HTTP handlers.
        out.swap(outbox);
      }
      for (auto& message : out) {
        if (!peer.send_text(push_frame({message}))) return;
        std::lock_guard lk(m);
        sent.push_back(std::move(message));
        changed.notify_all();
      }
      if (!peer.sleep_for(std::chrono::milliseconds(0))) return;  // the server is stopping
      auto frame = peer.next_frame(kPoll);
      // No frame means either a lost peer or just a poll that timed out; the timeout leads back to
      // the outbox.
      if (!frame) {
        if (peer.gone()) return;
        continue;
      }
      if (frame->opcode == kit::WsFrame::Close) {
        peer.send_close();
        return;
      }
      // The client's liveness check pings, and every websocket peer answers.
      if (frame->opcode == kit::WsFrame::Ping && !peer.send_pong(frame->payload)) return;
    }
  }
};

FakeLocateDesk::FakeLocateDesk(FakeDxTradeServer& server, Options options) : state_(std::make_shared<State>()) {
  // Read before the options are moved from on the next line.
  state_->next_id = options.first_order_id;
  state_->options = std::move(options);
  auto s = state_;
  server.on("POST", "/api/shortlocate/issue", [s](const kit::RecordedRequest& req) { return s->issue(req); });
  server.on("POST", "/api/shortlocate/accept", [s](const kit::RecordedRequest& req) { return s->accept(req); });
  server.on("POST", "/api/shortlocate/decline", [s](const kit::RecordedRequest& req) { return s->decline(req); });
  server.on_push([s](kit::WsPeer& peer, std::size_t) { s->session(peer); });
}

FakeLocateDesk::~FakeLocateDesk() = default;

std::vector<std::string> FakeLocateDesk::pushed() const {
  std::lock_guard lk(state_->m);
  return state_->sent;
}

// Counts all messages sent since the desk was built, not since this call, and leaves out the
// greeting frames. One issued and accepted order gives three. Returns false if the limit passes
// first.
bool FakeLocateDesk::wait_for_pushes(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lk(state_->m);
  return state_->changed.wait_for(lk, limit, [&] { return state_->sent.size() >= n; });
}

}  // namespace orvane::testkit::dxtrade
