/*
 * Plays a market data service over QUIC for tests, as tasks on the given runtime. accept_loop()
 * lists each connection and spawns serve(), which reads the client's commands line by line: the
 * first is the authorisation, and a later subscription starts send_frames() with the script's
 * fixed frames or, if the script has a live function, pump() with what publish() queues. Frames go
 * out as datagrams or each on its own stream behind a length. State, shared by the tasks and the
 * test's calls, guards flags and connection records with one mutex; records outlast their
 * connections.
 */
#include "testkit/quic/fake_market_data_service.hpp"

#include <fmt/format.h>

#include <boost/asio/ip/address.hpp>
#include <msgpack.hpp>
#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>

#include "net/quic/connection.hpp"
#include "runtime/interval.hpp"
#include "runtime/join_handle.hpp"
#include "runtime/unbounded_channel.hpp"
#include "testkit/market_data/live_subscription.hpp"

namespace orvane::testkit {

namespace quic = net::quic;
using runtime::Task;

namespace {

// seq is packed in the shortest form that fits, so the length of the result depends on it: 127
// takes one byte, 128 takes two.
std::string encode(const FakeFrame& f, std::uint64_t seq) {
  msgpack::sbuffer buf;
  msgpack::packer<msgpack::sbuffer> pk(buf);
  pk.pack_map(static_cast<std::uint32_t>(f.fields.size() + 1));
  pk.pack(std::string("seq"));
  pk.pack(seq);
  for (const auto& [key, value] : f.fields) {
    pk.pack(key);
    std::visit([&](const auto& v) { pk.pack(v); }, value);
  }
  return std::string(buf.data(), buf.size());
}

std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

runtime::Result<TestCa, std::string> trusted_test_ca(ScopedEnv& env) {
  auto ca = TestCa::generate();
  if (!ca) return ca;
  // OpenSSL's default lookup reads these variables, so a client that loads its trust store
  // afterwards accepts certificates from this CA. SSL_CERT_DIR is removed so that a directory
  // named there adds no others.
  env.set("SSL_CERT_FILE", ca->ca_cert_path().string());
  env.unset("SSL_CERT_DIR");
  return ca;
}

FakeFrame FakeFrame::depth(std::int64_t position, std::string side, double price, std::int64_t size, Via via) {
  FakeFrame f;
  f.via = via;
  f.fields = {{"type", std::string("depth")},
              {"symbol", std::string("TEST")},
              {"position", position},
              {"operation", std::int64_t{0}},
              {"side", std::move(side)},
              {"price", price},
              {"size", size}};
  return f;
}

FakeFrame FakeFrame::trade(std::string time, double price, std::int64_t size, Via via) {
  FakeFrame f;
  f.via = via;
  f.fields = {{"type", std::string("trade")},
              {"symbol", std::string("TEST")},
              {"time", std::move(time)},
              {"price", price},
              {"size", size}};
  return f;
}

FakeFrame FakeFrame::depth_status(std::string message, Via via) {
  FakeFrame f;
  f.via = via;
  f.fields = {{"type", std::string("depth_status")}, {"symbol", std::string("TEST")}, {"message", std::move(message)}};
  return f;
}

// bytes has to leave room for at least 65536 letters of padding: MessagePack gives shorter strings
// a shorter header, and the sum below counts on five bytes.
FakeFrame FakeFrame::padded_depth(std::size_t bytes, Via via) {
  FakeFrame f = depth(0, "bid", 1.0, 1, via);
  f.fields.emplace_back("pad", std::string());
  // The frame's size depends on the seq's encoding: sized here for the number 1 (one byte), as the
  // first frame of a connection has it; the padding string uses the 5-byte str32 header.
  const std::size_t base = encode(f, 1).size() - 1;  // without the empty string's one-byte header
  // With a base of 80 and 70000 bytes asked for, 69915 letters are added: 80 + 5 + 69915 = 70000.
  // Numbers up to 127 give the same size; from 128 on the frame is longer.
  f.fields.back().second = std::string(bytes - base - 5, 'p');
  return f;
}

// A frame on its way to one live connection, numbered when it is sent.
struct SentNotice {
  std::function<void(std::chrono::system_clock::time_point)> fn;
  std::atomic<bool> fired{false};
};

// on_sent is null for the frames of a greeting, so pump() tests it before use.
struct LiveFrame {
  FakeFrame frame;
  std::shared_ptr<SentNotice> on_sent;  // shared by the connections the frame went to; runs once
};

// A live connection's subscription and the queue its pump sends from.
struct LiveConnection {
  LiveSubscription sub;
  runtime::UnboundedSender<LiveFrame> out;
  std::vector<FakeFrame> held_bands;  // of the greeting, sent once the bands are subscribed
};

// Shared by State and the connection's tasks. conn and accepted_at are set before the record is
// listed; the fields that change later are written under State::m.
struct ConnectionRecord {
  quic::Connection conn;
  std::optional<LiveConnection> live;  // set once the greeting is queued
  // All that came, an unfinished last line included; lines has just the finished ones, without
  // their newline.
  std::string received;
  std::vector<std::string> lines;
  // Counted by send_frames(); what pump() sends is not in it.
  std::size_t frames_sent = 0;
  bool done = false;
  std::chrono::steady_clock::time_point accepted_at;
  std::chrono::steady_clock::time_point done_at;
};

// rt, scripts, host_text and port are set before the accept loop starts and are read without m. A
// thread owns a locked std::mutex and a task may resume on another thread, so m is never held
// across a co_await.
struct FakeMarketDataService::State {
  runtime::Runtime* rt = nullptr;
  quic::Server server;
  std::vector<FakeConnectionScript> scripts;
  std::string host_text;
  std::uint16_t port = 0;
  mutable std::mutex m;
  std::vector<std::shared_ptr<ConnectionRecord>> connections;
  bool stopped = false;
  bool silent = false;
  bool down = false;

  bool is_silent() const {
    std::lock_guard lk(m);
    return silent && !stopped;
  }

  // Later connections reuse the last script: with two scripts, connection 5 gets script 1. The
  // list must not be empty, which start() sees to.
  const FakeConnectionScript& script_for(std::size_t i) const { return scripts[std::min(i, scripts.size() - 1)]; }
  std::shared_ptr<ConnectionRecord> record(std::size_t i) const {
    std::lock_guard lk(m);
    return i < connections.size() ? connections[i] : nullptr;
  }
};

namespace {

using State = FakeMarketDataService::State;

// A silent service is a host that has stopped: it sends nothing and answers nothing until it is back, a new
// connection's authorisation included. False once the connection has ended meanwhile.
Task<bool> wait_out_silence(const std::shared_ptr<State>& st, const ConnectionRecord& rec) {
  runtime::Interval silence(st->rt->executor(), std::chrono::milliseconds(50));
  // The connection is looked at only while silent. With no silence this returns true even for one
  // that has ended, so send_frames() tests close_reason() itself.
  while (st->is_silent()) {
    co_await silence.tick();
    if (rec.conn.close_reason()) co_return false;
  }
  co_return true;
}

// Spawned as a task of its own, hence the parameters by value. An early return, as when the client
// has gone or a send fails, leaves done false.
Task<void> send_frames(std::shared_ptr<State> st, std::shared_ptr<ConnectionRecord> rec, FakeConnectionScript script) {
  const bool drop = script.after == FakeConnectionScript::After::Drop;
  std::vector<quic::Stream> unacknowledged;  // kept only when the connection is dropped afterwards
  std::uint64_t seq = 0;
  // Its first tick is at once: the first frame goes out without a pause.
  runtime::Interval pace(st->rt->executor(),
                         script.interval.count() > 0 ? script.interval : std::chrono::milliseconds(1));
  for (std::size_t round = 0; round < script.repeat; ++round) {
    for (const FakeFrame& f : script.frames) {
      if (script.interval.count() > 0) co_await pace.tick();
      if (!co_await wait_out_silence(st, *rec) || rec->conn.close_reason()) co_return;
      // The number runs on over the rounds, and a frame's own seq moves it: frames with none, 10
      // and none get 1, 10, 11 and in the next round 12, 10, 11. A raw frame uses up a number too,
      // though its bytes go out as they are.
      seq = f.seq ? *f.seq : seq + 1;
      const std::string bytes = f.raw ? *f.raw : encode(f, seq);
      if (f.via == FakeFrame::Via::Datagram) {
        if (!rec->conn.send_datagram(bytes_of(bytes))) co_return;
      } else {
        auto stream = co_await rec->conn.open_uni_stream();
        if (!stream) co_return;
        // announced_length lets the length in front differ from the bytes that follow. It is
        // written most significant byte first: 300 becomes 00 00 01 2c.
        const std::uint32_t n = f.announced_length ? *f.announced_length : static_cast<std::uint32_t>(bytes.size());
        const std::string prefix{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                                 static_cast<char>(n)};
        if (!co_await stream->write(prefix + bytes)) co_return;
        (void)stream->finish();
        if (drop) unacknowledged.push_back(std::move(*stream));
      }
      std::lock_guard lk(st->m);
      ++rec->frames_sent;
    }
  }
  {
    // Set before the wait for delivery and the drop below, so sending_done() can be true while the
    // connection is still open.
    std::lock_guard lk(st->m);
    rec->done = true;
    rec->done_at = std::chrono::steady_clock::now();
  }
  if (!drop) co_return;
  // The drop comes after the frames have arrived, not in place of them.
  for (auto& stream : unacknowledged) (void)co_await stream.delivered();
  // Reached once the streams have been waited for; datagrams are not, as they are not kept in
  // unacknowledged.
  rec->conn.close(1, "dropped");
}

// Sends a live connection's frames one at a time, in the order they were queued.
Task<void> pump(std::shared_ptr<State> st, std::shared_ptr<ConnectionRecord> rec,
                runtime::UnboundedReceiver<LiveFrame> rx) {
  // Numbers belong to the connection and are given here, not in publish(): the same published
  // frame can be 5 for one client and 2 for another.
  std::uint64_t seq = 0;
  while (auto item = co_await rx.recv()) {
    // What was queued before a silence waits it out, the greeting of a connection made just before included.
    if (!co_await wait_out_silence(st, *rec)) co_return;
    const FakeFrame& f = item->frame;
    seq = f.seq ? *f.seq : seq + 1;
    const std::string bytes = f.raw ? *f.raw : encode(f, seq);
    // Called just before the bytes are handed over, so the time comes before the client can have
    // them. For a stream that is after it has opened, so the wait for one is already past.
    const auto tell_sent = [&] {
      if (item->on_sent && item->on_sent->fn && !item->on_sent->fired.exchange(true)) {
        item->on_sent->fn(std::chrono::system_clock::now());
      }
    };
    if (f.via == FakeFrame::Via::Datagram) {
      tell_sent();
      if (!rec->conn.send_datagram(bytes_of(bytes))) co_return;
    } else {
      auto stream = co_await rec->conn.open_uni_stream();
      if (!stream) co_return;
      const auto n = static_cast<std::uint32_t>(bytes.size());
      const std::string prefix{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                               static_cast<char>(n)};
      tell_sent();
      if (!co_await stream->write(prefix + bytes)) co_return;
      (void)stream->finish();
    }
  }
}

// Runs once per connection, behind serve()'s sending flag. The greeting is in the channel before
// rec->live is set, and publish() passes over a connection without live, so no published frame
// gets ahead of it.
void start_live(const std::shared_ptr<State>& st, const std::shared_ptr<ConnectionRecord>& rec,
                const FakeConnectionScript& script, LiveSubscription sub) {
  auto [tx, rx] = runtime::unbounded_channel<LiveFrame>();
  std::vector<FakeFrame> held;
  for (FakeFrame& f : script.live(sub.symbol, sub.level1)) {
    // A greeting frame is queued if the client takes it as subscribed, held if it is taken only
    // with the bands switched on, and otherwise dropped.
    if (sub.takes(f.fields)) {
      (void)tx.send(LiveFrame{std::move(f), nullptr});
    } else {
      LiveSubscription banded = sub;
      banded.luld = true;
      if (banded.takes(f.fields)) held.push_back(std::move(f));
    }
  }
  {
    std::lock_guard lk(st->m);
    rec->live = LiveConnection{std::move(sub), std::move(tx), std::move(held)};
  }
  (void)st->rt->spawn(pump(st, rec, std::move(rx)));
}

Task<void> serve(std::shared_ptr<State> st, std::shared_ptr<ConnectionRecord> rec, FakeConnectionScript script) {
  auto commands = co_await rec->conn.accept_bidi_stream();
  if (!commands) co_return;
  std::string pending;
  bool answered = false;
  bool sending = false;
  std::array<std::uint8_t, 4096> buf;
  for (;;) {
    auto n = co_await commands->read_some(buf);
    if (!n || *n == 0) co_return;
    const std::string chunk(reinterpret_cast<const char*>(buf.data()), *n);
    pending += chunk;
    std::vector<std::string> complete;
    // A read can end in the middle of a line, so the tail stays in pending: after "ab\ncd" the
    // line ab is complete and cd waits for its newline.
    for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
      complete.push_back(pending.substr(0, nl));
      pending.erase(0, nl + 1);
    }
    {
      std::lock_guard lk(st->m);
      rec->received += chunk;
      rec->lines.insert(rec->lines.end(), complete.begin(), complete.end());
    }
    for (const std::string& line : complete) {
      // Kept as it came, and handled in order once the service is back.
      if (!co_await wait_out_silence(st, *rec)) co_return;
      // The first line is taken as the authorisation whatever it says; without an accepted_key
      // anything passes.
      if (!answered) {
        answered = true;
        if (script.accepted_key) {
          const auto auth = nlohmann::json::parse(line, nullptr, false);
          // contains() comes first, because operator[] on a const object must not be given a
          // missing key.
          const bool known = auth.is_object() && auth.contains("api_key") && auth["api_key"] == *script.accepted_key;
          if (!known) {
            (void)co_await commands->write(R"({"type":"auth","status":"refused","message":"unknown API key"})" "\n");
            co_return;
          }
        }
        if (script.answer_auth && !co_await commands->write(script.auth_reply + "\n")) co_return;
        continue;
      }
      // Matched as plain text, so the client must write no space after the colon. The closing
      // quote keeps subscribe_l1 from matching the first pattern, hence the second.
      const bool subscribe = line.find(R"("action":"subscribe")") != std::string::npos ||
                             line.find(R"("action":"subscribe_l1")") != std::string::npos;
      if (script.live) {
        auto sub = LiveSubscription::from_command(line);
        // The first line that reads as a subscription starts the feed, and later ones change it
        // through follow(). Other lines before it find no live and are passed over.
        if (sub && !sending) {
          sending = true;
          start_live(st, rec, script, std::move(*sub));
        } else {
          std::lock_guard lk(st->m);
          if (!rec->live) continue;
          const bool banded = rec->live->sub.luld;
          rec->live->sub.follow(line);
          if (!banded && rec->live->sub.luld) {
            // Queued under the same lock that turned the bands on, so publish() cannot put a new
            // band frame ahead of the held ones.
            for (FakeFrame& f : rec->live->held_bands) (void)rec->live->out.send(LiveFrame{std::move(f), nullptr});
            rec->live->held_bands.clear();
          }
        }
        continue;
      }
      if (subscribe && !sending) {
        sending = true;
        (void)st->rt->spawn(send_frames(st, rec, script));
      }
      if (line.find(R"("action":"set_depth")") != std::string::npos && !script.on_set_depth.empty()) {
        FakeConnectionScript answer;
        // A separate send_frames(), whose numbers begin at 1 again unless the frames carry their
        // own; it can run beside the one the subscription started.
        answer.frames = script.on_set_depth;
        (void)st->rt->spawn(send_frames(st, rec, std::move(answer)));
      }
    }
  }
}

Task<void> accept_loop(std::shared_ptr<State> st) {
  for (;;) {
    auto conn = co_await st->server.accept();
    if (!conn) co_return;
    auto rec = std::make_shared<ConnectionRecord>();
    rec->conn = std::move(*conn);
    rec->accepted_at = std::chrono::steady_clock::now();
    std::size_t index = 0;
    {
      // Checking and listing share one lock. stop() sets its flag and copies the list under the
      // same mutex, so a connection is either in that copy and closed there, or closed here. One
      // refused for down is not listed and uses up no script.
      std::lock_guard lk(st->m);
      if (st->stopped) {
        rec->conn.close(0, "stopped");
        co_return;
      }
      if (st->down) {
        rec->conn.close(1, "down");
        continue;
      }
      index = st->connections.size();
      st->connections.push_back(rec);
    }
    (void)st->rt->spawn(serve(st, rec, st->script_for(index)));
  }
}

}  // namespace

runtime::Result<FakeMarketDataService, std::string> FakeMarketDataService::start(
    runtime::Runtime& rt, const TestCa& ca, std::vector<FakeConnectionScript> scripts, const std::string& address,
    const IssuedCert* cert) {
  if (scripts.empty()) scripts.emplace_back();
  const IssuedCert& c = cert ? *cert : ca.server();
  auto st = std::make_shared<State>();
  // A bare pointer, so the runtime has to outlive the tasks that use it.
  st->rt = &rt;
  st->scripts = std::move(scripts);
  boost::system::error_code ec;
  const auto ip = boost::asio::ip::make_address(address, ec);
  if (ec) return runtime::unexpected("bad address " + address);
  // Port 0 lets the system choose a free one, which is read back below.
  auto server = quic::Server::listen(rt.executor(), boost::asio::ip::udp::endpoint(ip, 0),
                                     quic::ServerOptions{{"quillmark-l2"}, c.cert_path.string(), c.key_path.string()});
  if (!server) return runtime::unexpected(server.error());
  st->server = std::move(*server);
  st->port = st->server.local_endpoint().port();
  // In a URL a colon also sets off the port, so an IPv6 address needs brackets: ::1 becomes [::1].
  st->host_text = ip.is_v6() ? "[" + ip.to_string() + "]" : ip.to_string();
  (void)rt.spawn(accept_loop(st));
  return FakeMarketDataService(st);
}

FakeMarketDataService::FakeMarketDataService(FakeMarketDataService&&) noexcept = default;
FakeMarketDataService& FakeMarketDataService::operator=(FakeMarketDataService&&) noexcept = default;
FakeMarketDataService::~FakeMarketDataService() {
  stop();
}

void FakeMarketDataService::stop() {
  // Null in a moved-from service, whose destructor also comes here.
  if (!state_) return;
  std::vector<std::shared_ptr<ConnectionRecord>> live;
  {
    std::lock_guard lk(state_->m);
    if (state_->stopped) return;
    state_->stopped = true;
    live = state_->connections;
  }
  for (auto& rec : live) rec->conn.close(0, "stopped");
  state_->server.close();
}

void FakeMarketDataService::go_silent() {
  std::lock_guard lk(state_->m);
  state_->silent = true;
}

// Wakes nobody: the waiting tasks look again every 50 ms, so sending resumes after a short delay.
void FakeMarketDataService::come_back() {
  std::lock_guard lk(state_->m);
  state_->silent = false;
}

void FakeMarketDataService::drop_clients() {
  std::vector<std::shared_ptr<ConnectionRecord>> live;
  {
    std::lock_guard lk(state_->m);
    live = state_->connections;
  }
  for (auto& rec : live) {
    if (!rec->conn.close_reason()) rec->conn.close(1, "dropped");
  }
}

// The flag comes first, so a client that reconnects at once is refused by accept_loop().
void FakeMarketDataService::go_down() {
  {
    std::lock_guard lk(state_->m);
    state_->down = true;
  }
  drop_clients();
}

void FakeMarketDataService::come_up() {
  std::lock_guard lk(state_->m);
  state_->down = false;
}

// Counts the queues that took a copy; pump() sends them later. The copies share one notice, so
// on_sent runs at most once, from a pump and outside the lock, and never for a count of 0.
std::size_t FakeMarketDataService::publish(const std::string& symbol, const FakeFrame& frame,
                                           std::function<void(std::chrono::system_clock::time_point)> on_sent) {
  auto shared_on_sent = std::make_shared<SentNotice>();
  shared_on_sent->fn = std::move(on_sent);
  std::size_t n = 0;
  std::lock_guard lk(state_->m);
  // A silent service hands out nothing: what the market did meanwhile is not sent late.
  if (state_->stopped || state_->silent) return 0;
  for (const auto& rec : state_->connections) {
    if (!rec->live || rec->live->sub.symbol != symbol || !rec->live->sub.takes(frame.fields)) continue;
    if (rec->live->out.send(LiveFrame{frame, shared_on_sent})) ++n;
  }
  return n;
}

std::string FakeMarketDataService::url() const {
  return fmt::format("quic://{}:{}", state_->host_text, state_->port);
}
std::uint16_t FakeMarketDataService::port() const {
  return state_->port;
}

std::size_t FakeMarketDataService::connection_count() const {
  std::lock_guard lk(state_->m);
  return state_->connections.size();
}

// record() takes the lock itself and std::mutex is not recursive, so it has to be called before
// the lock_guard, here and in the accessors below.
std::string FakeMarketDataService::received(std::size_t i) const {
  auto rec = state_->record(i);
  std::lock_guard lk(state_->m);
  return rec ? rec->received : std::string();
}

std::vector<std::string> FakeMarketDataService::lines(std::size_t i) const {
  auto rec = state_->record(i);
  std::lock_guard lk(state_->m);
  return rec ? rec->lines : std::vector<std::string>{};
}

std::size_t FakeMarketDataService::frames_sent(std::size_t i) const {
  auto rec = state_->record(i);
  std::lock_guard lk(state_->m);
  return rec ? rec->frames_sent : 0;
}

// Stays false when sending broke off early.
bool FakeMarketDataService::sending_done(std::size_t i) const {
  auto rec = state_->record(i);
  std::lock_guard lk(state_->m);
  return rec && rec->done;
}

std::chrono::steady_clock::time_point FakeMarketDataService::accepted_at(std::size_t i) const {
  auto rec = state_->record(i);
  return rec ? rec->accepted_at : std::chrono::steady_clock::time_point{};
}

// The clock's zero point until sending is done; a later answer to set_depth moves it on.
std::chrono::steady_clock::time_point FakeMarketDataService::done_at(std::size_t i) const {
  auto rec = state_->record(i);
  std::lock_guard lk(state_->m);
  return rec ? rec->done_at : std::chrono::steady_clock::time_point{};
}

// Empty for a connection that is still open as well as for one that has not come.
std::optional<std::string> FakeMarketDataService::close_reason(std::size_t i) const {
  auto rec = state_->record(i);
  if (!rec) return std::nullopt;
  return rec->conn.close_reason();
}

}  // namespace orvane::testkit
