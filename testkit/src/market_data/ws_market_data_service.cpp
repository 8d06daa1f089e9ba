/*
 * Plays a market data service over WebSocket for tests: each connection the gate lets in gets a
 * script, whose steps run one by one on the thread that owns the socket. Conversation carries out
 * the steps and reads the client's frames; a WsFollowFeed step makes the connection a live one,
 * which sends what publish() puts in its queue. State keeps the connections and the silent, down
 * and stopping flags under one mutex, so a test can change and inspect them meanwhile. Connections
 * are numbered as serve() registers them and stay listed after they end.
 */
#include "testkit/market_data/ws_market_data_service.hpp"

#include <atomic>
#include <bit>
#include <condition_variable>
#include <deque>
#include <msgpack.hpp>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string_view>

#include "testkit/kit/query.hpp"
#include "testkit/market_data/live_subscription.hpp"

namespace orvane::testkit {

namespace {

using Clock = std::chrono::steady_clock;
using kit::WsFrame;

constexpr std::string_view kPath = "/api/ws/l2";

// The map starts with seq, so its header counts one more than fields: a trade with six fields
// gives a map of seven.
std::string encode(const WsServiceFrame& frame, std::uint64_t seq) {
  msgpack::sbuffer buf;
  msgpack::packer<msgpack::sbuffer> pk(buf);
  const auto str = [&](const std::string& s) {
    pk.pack_str(static_cast<std::uint32_t>(s.size()));
    pk.pack_str_body(s.data(), static_cast<std::uint32_t>(s.size()));
  };
  pk.pack_map(static_cast<std::uint32_t>(frame.fields.size() + 1));
  str("seq");
  pk.pack_uint64(seq);
  for (const auto& [key, value] : frame.fields) {
    str(key);
    if (const auto* i = std::get_if<std::int64_t>(&value)) {
      pk.pack_int64(*i);
    } else if (const auto* d = std::get_if<double>(&value)) {
      // By hand: the packer writes a whole-valued double as an integer, and a service sends floats.
      const auto bits = std::bit_cast<std::uint64_t>(*d);
      char out[9];
      out[0] = static_cast<char>(0xcb);
      // Most significant byte first, as MessagePack wants it: 1.0 has the bits 0x3ff0000000000000,
      // so b = 0 shifts by 56 and writes 3f, b = 1 shifts by 48 and keeps the low byte f0, and the
      // rest are zero.
      for (int b = 0; b < 8; ++b) out[1 + b] = static_cast<char>(bits >> (8 * (7 - b)));
      buf.write(out, sizeof out);
    } else {
      str(std::get<std::string>(value));
    }
  }
  return std::string(buf.data(), buf.size());
}

std::string_view path_of(std::string_view target) { return target.substr(0, target.find('?')); }

std::optional<std::string> api_key_of(std::string_view target) { return kit::query_value(target, "api_key"); }

// The parser is told not to throw: text that is no JSON gives a discarded value, which is no
// object, and so ends as nullopt like a binary frame does.
std::optional<std::string> action_of(const WsFrame& frame) {
  if (frame.opcode != WsFrame::Text) return std::nullopt;
  const auto j = nlohmann::json::parse(frame.payload, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  const auto action = j.find("action");
  if (action == j.end() || !action->is_string()) return std::nullopt;
  return action->get<std::string>();
}

}  // namespace

WsServiceFrame WsServiceFrame::depth(std::int64_t position, std::string side, double price, std::int64_t size,
                                     std::int64_t operation, std::string exchange) {
  return {{{"type", std::string("depth")},
           {"symbol", std::string("AAPL")},
           {"position", position},
           {"operation", operation},
           {"side", std::move(side)},
           {"price", price},
           {"size", size},
           {"exchange", std::move(exchange)}}};
}

WsServiceFrame WsServiceFrame::trade(std::string time, double price, std::int64_t size, std::string exchange) {
  return {{{"type", std::string("trade")},
           {"symbol", std::string("AAPL")},
           {"time", std::move(time)},
           {"price", price},
           {"size", size},
           {"exchange", std::move(exchange)}}};
}

WsServiceFrame WsServiceFrame::depth_status(std::string message) {
  return {{{"type", std::string("depth_status")}, {"symbol", std::string("AAPL")}, {"message", std::move(message)}}};
}

WsServiceFrame WsServiceFrame::luld(double limit_up, double limit_down) {
  return {{{"type", std::string("luld")},
           {"symbol", std::string("AAPL")},
           {"limit_up", limit_up},
           {"limit_down", limit_down}}};
}

// Runs once, for the first connection that sends the frame it came with.
struct SentNotice {
  std::function<void(std::chrono::system_clock::time_point)> fn;
  std::atomic<bool> fired{false};
  // exchange returns false to one caller only, so when several connections send the same published
  // frame at once, just one runs fn.
  void fire() {
    if (fn && !fired.exchange(true)) fn(std::chrono::system_clock::now());
  }
};

// scripts and accepted_key are set before the server exists and stay as they are, so the gate
// reads accepted_key without the lock; connections and flags are touched under m. A connection's
// place in the vector is its number for good, but push_back can move the elements, so no reference
// into the vector may outlive the lock.
struct WsMarketDataService::State {
  struct Queued {
    WsServiceFrame frame;
    std::shared_ptr<SentNotice> on_sent;
  };
  struct Connection {
    std::optional<LiveSubscription> live;  // set while the connection follows the feed
    std::deque<Queued> queue;
    std::optional<std::string> api_key;
    std::vector<WsFrame> received;
    bool script_done = false;
    bool ended = false;
    Clock::time_point accepted_at;
  };

  std::vector<WsServiceScript> scripts;
  std::optional<std::string> accepted_key;
  mutable std::mutex m;
  std::condition_variable changed;  // silence ended, or the service is stopping
  std::vector<Connection> connections;
  bool silent = false;
  bool down = false;
  bool stopping = false;

  bool is_silent() const {
    std::lock_guard lk(m);
    return silent;
  }
  bool is_down() const {
    std::lock_guard lk(m);
    return down;
  }
  // False when the service stops first.
  bool wait_while_silent() {
    std::unique_lock lk(m);
    changed.wait(lk, [&] { return !silent || stopping; });
    return !stopping;
  }

  // A connection that has not come yet reads as an empty one, so tests can poll for it.
  template <class F>
  auto with(std::size_t i, F f) const {
    // f has to return by value: a reference would point into a vector that may move, or into the
    // temporary Connection.
    std::lock_guard lk(m);
    return i < connections.size() ? f(connections[i]) : f(Connection{});
  }

  // One conversation: the connection's script, then reading on until the client or the server ends it.
  void serve(kit::WsPeer& peer) {
    std::size_t index = 0;
    WsServiceScript script;
    {
      std::lock_guard lk(m);
      index = connections.size();
      Connection c;
      c.api_key = api_key_of(peer.handshake().target);
      c.accepted_at = Clock::now();
      connections.push_back(std::move(c));
      // The last script serves all later connections: with two scripts, connections 0, 1 and 2 get
      // scripts 0, 1 and 1.
      if (!scripts.empty()) script = scripts[std::min(index, scripts.size() - 1)];
    }
    Conversation talk{*this, peer, index};
    bool open = true;
    std::size_t ran = 0;
    // ran counts a step as it begins. A last step that ends the connection, such as WsSendClose,
    // therefore still leaves script_done true, while with three steps a failure in the second
    // leaves ran at 2 and script_done false.
    while (open && ran < script.steps.size()) {
      while (open && is_silent()) open = talk.read(std::chrono::milliseconds(50)).open;
      if (open) open = std::visit(talk, script.steps[ran++]);
    }
    {
      std::lock_guard lk(m);
      connections[index].script_done = ran == script.steps.size();
    }
    while (open) open = talk.read(std::chrono::milliseconds(200)).open;
    std::lock_guard lk(m);
    connections[index].ended = true;
    connections[index].live.reset();
    connections[index].queue.clear();
  }

  // No frame with open still true means that the wait ran out or the frame went into held. A Close
  // comes out of read() with both its frame and open false.
  struct Read {
    std::optional<WsFrame> frame;
    bool open = true;
  };

  struct Conversation {
    State& state;
    kit::WsPeer& peer;
    std::size_t index;
    std::uint64_t next_seq = 1;
    // What came while the service was silent, handled in order once it is back.
    std::deque<WsFrame> held;

    // A silent service reads on, so that a client that leaves is still seen to go, but answers nothing that
    // comes, pings included: from the client's side it is a host that has stopped.
    Read next(std::chrono::milliseconds limit) {
      const bool silent = state.is_silent();
      // Held frames go before anything new from the socket, which keeps the client's order. They
      // were recorded in received when they arrived.
      if (!silent && !held.empty()) {
        WsFrame frame = std::move(held.front());
        held.pop_front();
        return {std::move(frame), true};
      }
      auto frame = peer.next_frame(limit);
      if (!frame) return {std::nullopt, !peer.gone()};
      {
        std::lock_guard lk(state.m);
        state.connections[index].received.push_back(*frame);
      }
      if (silent) {
        held.push_back(std::move(*frame));
        return {std::nullopt, true};
      }
      return {std::move(frame), true};
    }

    // Pings are answered as every websocket peer must; the client's closing handshake with its own code,
    // and the connection is over.
    Read read(std::chrono::milliseconds limit) {
      Read r = next(limit);
      if (r.frame && r.frame->opcode == WsFrame::Ping && !peer.send_pong(r.frame->payload)) r.open = false;
      if (r.frame && r.frame->opcode == WsFrame::Close) {
        peer.send_close(r.frame->close_code());
        r.open = false;
      }
      return r;
    }

    // Other frames are used up on the way: recorded, and answered if they are pings. Running out
    // of time returns false, which ends the whole conversation and not just this step.
    bool operator()(const WsAwaitCommand& step) {
      const auto deadline = Clock::now() + step.limit;
      while (Clock::now() < deadline) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        // The cast drops fractions, so 0.4 ms left would become 0; at least 1 ms is asked for.
        Read r = read(std::max(left, std::chrono::milliseconds(1)));
        if (r.frame && action_of(*r.frame) == step.action) return r.open;
        if (!r.open) return false;
      }
      return false;
    }
    bool operator()(const WsServiceFrame& frame) {
      // A frame with its own seq moves the counter for those after it: 10 and then two frames
      // without give 10, 11, 12. A followed feed runs on from the same counter.
      if (frame.seq) next_seq = *frame.seq;
      return peer.send_binary(encode(frame, next_seq++));
    }
    bool operator()(const WsSendText& step) { return peer.send_text(step.text); }
    bool operator()(const WsSendBinary& step) { return peer.send_binary(step.bytes); }
    bool operator()(const WsSendPing& step) { return peer.send_ping(step.payload); }
    bool operator()(const WsPause& step) { return peer.sleep_for(step.duration); }
    bool operator()(const WsSendClose& step) {
      if (!peer.send_close(step.code)) return false;
      const auto deadline = Clock::now() + std::chrono::seconds(5);
      while (Clock::now() < deadline) {
        // next() and not read(), which would answer the client's Close with a second one.
        Read r = next(std::chrono::milliseconds(200));
        if (!r.open || (r.frame && r.frame->opcode == WsFrame::Close)) break;
      }
      return false;
    }
    bool operator()(const WsReset&) {
      peer.reset();
      return false;
    }
    // Never returns true: the step lasts until the client leaves, a send fails or no subscription
    // comes within the limit. Steps after it do not run, and as the last step it lets script_done
    // turn true only when the connection is over.
    bool operator()(const WsFollowFeed& step) {
      std::optional<LiveSubscription> sub;
      const auto deadline = Clock::now() + step.limit;
      while (!sub) {
        if (Clock::now() >= deadline) return false;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        Read r = read(std::max(left, std::chrono::milliseconds(1)));
        if (!r.open) return false;
        if (r.frame && r.frame->opcode == WsFrame::Text) sub = LiveSubscription::from_command(r.frame->payload);
      }
      std::vector<WsServiceFrame> held_bands;  // of the greeting, sent once the bands are subscribed
      if (step.greeting) {
        for (WsServiceFrame& f : step.greeting(sub->symbol, sub->level1)) {
          // The same subscription with the bands switched on. A greeting frame is sent now if the
          // client takes it as subscribed, held if it is taken only with the bands, and dropped if
          // neither takes it.
          LiveSubscription banded = *sub;
          banded.luld = true;
          if (sub->takes(f.fields)) {
            if (!(*this)(f)) return false;
          } else if (banded.takes(f.fields)) {
            held_bands.push_back(std::move(f));
          }
        }
      }
      {
        // Set once the greeting has gone out: publish() passes over a connection without live, so
        // no published frame can come before it.
        std::lock_guard lk(state.m);
        state.connections[index].live = sub;
      }
      // One thread owns the socket (TLS cannot read and write from two): it sends what is queued, then
      // looks for the client's commands for a moment, and again.
      for (;;) {
        // Taken out in one swap, so the lock is free during the socket writes and publish() does
        // not wait for a slow client.
        std::deque<Queued> out;
        {
          std::lock_guard lk(state.m);
          out.swap(state.connections[index].queue);
        }
        for (Queued& q : out) {
          // Fired before the write, so its time is taken before the client can have the frame; it
          // has run even if the send then fails.
          if (q.on_sent) q.on_sent->fire();
          if (!(*this)(q.frame)) return false;
        }
        Read r = read(std::chrono::milliseconds(1));
        if (!r.open) return false;
        if (r.frame && r.frame->opcode == WsFrame::Text) {
          bool now_banded = false;
          {
            std::lock_guard lk(state.m);
            // live is present: this thread set it above, and serve() resets it only after this
            // step has returned.
            auto& live = *state.connections[index].live;
            const bool banded = live.luld;
            live.follow(r.frame->payload);
            now_banded = !banded && live.luld;
          }
          if (now_banded) {
            for (const WsServiceFrame& f : held_bands) {
              if (!(*this)(f)) return false;
            }
            held_bands.clear();
          }
        }
      }
    }
  };
};

WsMarketDataService::WsMarketDataService(std::vector<WsServiceScript> scripts, std::optional<kit::ServerTls> tls,
                                         std::optional<std::string> accepted_key)
    : state_(std::make_shared<State>()) {
  // Filled in before the server is made, since its callbacks may run as soon as it exists. They
  // hold a bare pointer to the state, so the state has to outlive the server's work.
  state_->scripts = std::move(scripts);
  state_->accepted_key = std::move(accepted_key);
  auto gate = [s = state_.get()](const kit::RecordedRequest& req) -> std::optional<kit::Reply> {
    // A silent host answers no handshake either, until it is back.
    if (!s->wait_while_silent()) return kit::Reply::text(503, "service stopping");
    if (path_of(req.target) != kPath) return kit::Reply::text(404, "no such stream");
    // A missing key is an empty optional, which differs from an accepted key and gives 401 too.
    // The key is judged before down, so a wrong one gets 401 even while the service is down.
    if (s->accepted_key && api_key_of(req.target) != s->accepted_key) return kit::Reply::text(401, "bad api key");
    if (s->is_down()) return kit::Reply::text(503, "service down");
    return std::nullopt;
  };
  server_ = std::make_unique<kit::WsServer>([s = state_.get()](kit::WsPeer& peer) { s->serve(peer); }, std::move(tls),
                                            std::move(gate));
}

WsMarketDataService::~WsMarketDataService() { stop(); }

// The flag and the wake-up come before the server's own stop: a handshake waiting in the gate
// during a silence would otherwise sleep on. It is answered with 503.
void WsMarketDataService::stop() {
  {
    std::lock_guard lk(state_->m);
    state_->stopping = true;
  }
  state_->changed.notify_all();
  server_->stop();
}

void WsMarketDataService::go_silent() {
  std::lock_guard lk(state_->m);
  state_->silent = true;
}

void WsMarketDataService::come_back() {
  {
    std::lock_guard lk(state_->m);
    state_->silent = false;
  }
  state_->changed.notify_all();
}

void WsMarketDataService::drop_clients() { server_->reset_connections(); }

// The flag comes first, so a client that reconnects right after the reset gets 503 and cannot slip
// in between.
void WsMarketDataService::go_down() {
  {
    std::lock_guard lk(state_->m);
    state_->down = true;
  }
  server_->reset_connections();
}

void WsMarketDataService::come_up() {
  std::lock_guard lk(state_->m);
  state_->down = false;
}

// Goes past the conversations: the bytes are framed as they are, without encode(), and use up no
// sequence number.
void WsMarketDataService::send_garbage(std::string bytes) {
  server_->send_to_all(kit::ws_frame_bytes(WsFrame::Binary, bytes), true);
}

std::string WsMarketDataService::url() const { return server_->url(std::string(kPath)); }

std::uint16_t WsMarketDataService::port() const { return server_->port(); }

std::vector<kit::RecordedRequest> WsMarketDataService::handshakes() const { return server_->handshakes(); }

// Ended connections count too, as none is removed; a handshake the gate refuses does not reach
// serve() and is not counted.
std::size_t WsMarketDataService::connection_count() const {
  std::lock_guard lk(state_->m);
  return state_->connections.size();
}

std::optional<std::string> WsMarketDataService::api_key(std::size_t connection) const {
  return state_->with(connection, [](const State::Connection& c) { return c.api_key; });
}

std::vector<kit::WsFrame> WsMarketDataService::received(std::size_t connection) const {
  return state_->with(connection, [](const State::Connection& c) { return c.received; });
}

std::vector<std::string> WsMarketDataService::texts(std::size_t connection) const {
  std::vector<std::string> out;
  for (const WsFrame& f : received(connection)) {
    if (f.opcode == WsFrame::Text) out.push_back(f.payload);
  }
  return out;
}

bool WsMarketDataService::script_done(std::size_t connection) const {
  return state_->with(connection, [](const State::Connection& c) { return c.script_done; });
}

bool WsMarketDataService::ended(std::size_t connection) const {
  return state_->with(connection, [](const State::Connection& c) { return c.ended; });
}

// Returns the number of queues the frame went into, not of frames sent: each connection's thread
// sends and numbers its copy later. The first to reach it runs on_sent, without the lock held;
// with a count of 0 it never runs.
std::size_t WsMarketDataService::publish(const std::string& symbol, const WsServiceFrame& frame,
                                         std::function<void(std::chrono::system_clock::time_point)> on_sent) {
  auto notice = std::make_shared<SentNotice>();
  notice->fn = std::move(on_sent);
  std::size_t n = 0;
  std::lock_guard lk(state_->m);
  // A silent service hands out nothing: what the market did meanwhile is not sent late.
  if (state_->silent) return 0;
  for (State::Connection& c : state_->connections) {
    if (c.ended || !c.live || c.live->symbol != symbol || !c.live->takes(frame.fields)) continue;
    c.queue.push_back({frame, notice});
    ++n;
  }
  return n;
}

// The clock's zero point for a connection that has not come yet.
std::chrono::steady_clock::time_point WsMarketDataService::accepted_at(std::size_t connection) const {
  return state_->with(connection, [](const State::Connection& c) { return c.accepted_at; });
}

}  // namespace orvane::testkit
