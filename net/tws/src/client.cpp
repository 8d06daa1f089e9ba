/*
 * Performs the API handshake on a fresh TCP socket, hands the socket to a shared Connection with
 * its reader, and turns each later call into a registered queue plus a sent payload. Answers come
 * back through the AnswerQueue, whose mutex guards its items, its ended flag and its error; a
 * Subscription takes them out and gives its registration back when destroyed. Registration comes
 * before sending, so an early answer already has a queue to land in. Both the client and its
 * subscriptions share ownership of the Connection, so closing it is an explicit step.
 */
#include "net/tws/client.hpp"

#include <fmt/format.h>

#include "connection.hpp"
#include "net/tws/protocol.hpp"

namespace orvane::net::tws {

using detail::AnswerQueue;
using detail::Connection;
using detail::RequestKind;

Subscription::Subscription(std::shared_ptr<Connection> connection, std::shared_ptr<AnswerQueue> queue,
                           RequestKind kind, std::int32_t id)
    : connection_(std::move(connection)), queue_(std::move(queue)), kind_(kind), id_(id) {}

// Moving empties both pointers of the source, so its destructor releases nothing and the
// registration is given back once. The id is copied, so id() on the source still answers the old
// number.
Subscription::Subscription(Subscription&& o) noexcept
    : connection_(std::move(o.connection_)), queue_(std::move(o.queue_)), kind_(o.kind_), id_(o.id_) {}

Subscription& Subscription::operator=(Subscription&& o) noexcept {
  // Without this test a self-move would release the very request it is meant to keep.
  if (this != &o) {
    // The request held so far has to be given back before its pointers are overwritten, or nothing
    // would be left to release it with.
    release();
    connection_ = std::move(o.connection_);
    queue_ = std::move(o.queue_);
    kind_ = o.kind_;
    id_ = o.id_;
  }
  return *this;
}

Subscription::~Subscription() { release(); }

void Subscription::release() {
  // Kind, id and queue together tell the Connection which registration to drop. Resetting both
  // pointers afterwards makes a second release() do nothing.
  if (connection_ && queue_) connection_->release(kind_, id_, queue_);
  connection_.reset();
  queue_.reset();
}

std::optional<Message> Subscription::recv() {
  if (!queue_) return std::nullopt;
  std::unique_lock lk(queue_->m);
  // The predicate covers spurious wake-ups as well as answers or an end that came before the wait
  // began.
  queue_->cv.wait(lk, [&] { return !queue_->items.empty() || queue_->ended; });
  // Items are looked at before the end: if the stream ended with two answers queued, two more
  // calls return them and the third returns nullopt.
  if (queue_->items.empty()) return std::nullopt;
  auto m = std::move(queue_->items.front());
  queue_->items.pop_front();
  return m;
}

std::optional<Message> Subscription::try_recv() {
  if (!queue_) return std::nullopt;
  std::lock_guard lk(queue_->m);
  if (queue_->items.empty()) return std::nullopt;
  auto m = std::move(queue_->items.front());
  queue_->items.pop_front();
  return m;
}

std::optional<Message> Subscription::recv_for(std::chrono::milliseconds limit) {
  if (!queue_) return std::nullopt;
  std::unique_lock lk(queue_->m);
  queue_->cv.wait_for(lk, limit, [&] { return !queue_->items.empty() || queue_->ended; });
  // Empty here means either that the limit passed or that the stream ended; ended() tells the two
  // apart.
  if (queue_->items.empty()) return std::nullopt;
  auto m = std::move(queue_->items.front());
  queue_->items.pop_front();
  return m;
}

bool Subscription::ended() const {
  if (!queue_) return true;
  std::lock_guard lk(queue_->m);
  // An ended queue that still holds answers does not count as ended, so a loop that runs until
  // ended() loses none of them.
  return queue_->ended && queue_->items.empty();
}

std::optional<TwsError> Subscription::end_error() const {
  if (!queue_) return std::nullopt;
  std::lock_guard lk(queue_->m);
  // The items are not consulted, so a reason can be reported while earlier answers still wait to
  // be taken.
  return queue_->error;
}

namespace {

constexpr std::string_view kEarlyEof =
    "early eof: TWS/Gateway closed the connection during the API handshake (failed to fill whole buffer)";

TwsError frame_failure(const detail::FrameRead& f, std::chrono::milliseconds limit) {
  switch (f.outcome) {
    case detail::ReadOutcome::EndBeforeAny:
    // A close before the first byte and one in the middle of a frame get the same text, because
    // callers search it for "early eof" and "fill whole buffer".
    case detail::ReadOutcome::EndInside: return TwsError{std::string(kEarlyEof)};
    case detail::ReadOutcome::TimedOut:
      return TwsError{fmt::format("TWS/Gateway did not complete the API handshake within {} ms", limit.count())};
    default: return TwsError{f.error};
  }
}

}  // namespace

TwsResult<std::shared_ptr<TwsClient>> TwsClient::connect(std::string_view address, std::int32_t client_id,
                                                         const ConnectOptions& options) {
  // One absolute deadline is shared by the TCP connect and every handshake read, so time spent in
  // one step shortens the next: after 4 s of connecting, a 10 s limit leaves 6 s.
  const auto deadline = std::chrono::steady_clock::now() + options.handshake_timeout;
  auto socket = detail::connect_tcp(address, deadline);
  if (!socket) return runtime::unexpected(std::move(socket.error()));

  // The handshake in the protocol's order: our version range, the server's version and time, then
  // startApi; the server's first order id tells that it accepted the client id.
  if (auto sent = detail::write_all(*socket, encode_handshake(kMinServerVersion, kMaxServerVersion)); !sent) {
    return runtime::unexpected(std::move(sent.error()));
  }
  // The same FrameReader serves the whole handshake and then moves into the Connection, so
  // anything it may have read beyond the current frame goes along with it.
  detail::FrameReader frames;
  auto hello_frame = frames.next(*socket, deadline);
  if (hello_frame.outcome != detail::ReadOutcome::Done) {
    return runtime::unexpected(frame_failure(hello_frame, options.handshake_timeout));
  }
  auto hello = decode_server_hello(hello_frame.payload);
  if (!hello) return runtime::unexpected(std::move(hello.error()));
  // Message layouts depend on the version, so one outside the offered range ends the attempt: 176
  // is accepted, 177 is refused.
  if (hello->server_version < kMinServerVersion || hello->server_version > kMaxServerVersion) {
    return runtime::unexpected(TwsError{fmt::format("TWS/Gateway answered server version {}, outside {}..{}",
                                                    hello->server_version, kMinServerVersion, kMaxServerVersion)});
  }
  auto start = encode_start_api(client_id, options.optional_capabilities);
  if (!start) return runtime::unexpected(std::move(start.error()));
  if (auto sent = detail::write_all(*socket, frame(*start)); !sent) return runtime::unexpected(std::move(sent.error()));

  // Until the first order id, only a refusal matters; what else arrives now (accounts, farm notices) is
  // sent again on request or is informational.
  std::int32_t next_order_id = 0;
  for (;;) {
    auto f = frames.next(*socket, deadline);
    if (f.outcome != detail::ReadOutcome::Done) {
      return runtime::unexpected(frame_failure(f, options.handshake_timeout));
    }
    auto decoded = decode_message(f.payload, hello->server_version);
    if (!decoded) return runtime::unexpected(std::move(decoded.error()));
    auto* m = std::get_if<Message>(&*decoded);
    // An id this client does not read is skipped, not treated as a failure.
    if (!m) continue;
    if (auto* id = std::get_if<NextValidId>(m)) {
      next_order_id = id->order_id;
      break;
    }
    if (auto* n = std::get_if<Notice>(m)) {
      // 2100..2199 are warnings and farm-status news; anything else before the first id is a refusal.
      if (n->code < 2100 || n->code > 2199) {
        return runtime::unexpected(TwsError{fmt::format("TWS error {}: {}", n->code, n->message)});
      }
    }
  }
  auto connection = std::make_shared<Connection>(std::move(*socket), std::move(frames), hello->server_version,
                                                 std::move(hello->connection_time), client_id, next_order_id);
  // The reader starts only now, after the handshake's last read, so two readers never compete for
  // the same stream.
  connection->start_reader(connection);
  return std::make_shared<TwsClient>(std::move(connection));
}

TwsClient::TwsClient(std::shared_ptr<Connection> connection) : connection_(std::move(connection)) {}

// Subscriptions may still share the Connection, so dropping this pointer alone would not end it;
// close() does, and wakes those waiting on it.
TwsClient::~TwsClient() { connection_->close(); }

void TwsClient::close() { connection_->close(); }

int TwsClient::server_version() const { return connection_->server_version; }
const std::string& TwsClient::connection_time() const { return connection_->connection_time; }
std::int32_t TwsClient::client_id() const { return connection_->client_id; }
bool TwsClient::connected() const { return connection_->connected(); }
std::int32_t TwsClient::take_order_id() { return connection_->take_order_id(); }

namespace {

// Registers the answer queue, then sends; a refused or failed send releases the registration again.
TwsResult<Subscription> request(const std::shared_ptr<Connection>& c, RequestKind kind, std::int32_t id,
                                TwsResult<std::string> payload) {
  // The payload is already encoded by the caller, so a refused text returns before anything is
  // registered. A request id taken for it stays used up.
  if (!payload) return runtime::unexpected(std::move(payload.error()));
  Subscription sub(c, c->open(kind, id), kind, id);
  // A queue that has ended right after open() means there is no live connection to send on.
  if (sub.ended()) {
    return runtime::unexpected(TwsError{"not connected: " + sub.end_error().value_or(TwsError{}).text});
  }
  // On failure, sub goes out of scope here and its destructor undoes the registration.
  if (auto sent = c->send(*payload); !sent) return runtime::unexpected(std::move(sent.error()));
  return sub;
}

}  // namespace

TwsResult<std::vector<std::string>> TwsClient::managed_accounts(std::chrono::milliseconds limit) {
  auto sub = request(connection_, RequestKind::ManagedAccounts, -1, encode_req_managed_accounts());
  if (!sub) return runtime::unexpected(std::move(sub.error()));
  auto m = sub->recv_for(limit);
  // Only the first answer is looked at. Without a usable one, a lost connection is reported ahead
  // of the time limit, so the caller sees the real cause.
  if (m) {
    if (auto* a = std::get_if<ManagedAccounts>(&*m)) return a->accounts;
  }
  if (auto why = sub->end_error()) return runtime::unexpected(std::move(*why));
  return runtime::unexpected(TwsError{fmt::format("no managed accounts answer within {} ms", limit.count())});
}

TwsResult<Subscription> TwsClient::positions() {
  return request(connection_, RequestKind::Positions, -1, encode_req_positions());
}

TwsResult<Subscription> TwsClient::all_open_orders() {
  return request(connection_, RequestKind::OpenOrders, -1, encode_req_all_open_orders());
}

TwsResult<Subscription> TwsClient::account_summary(std::string_view group, std::string_view tags) {
  // The id is taken first because the payload and the registration must carry the same number for
  // answers to find their queue.
  const auto id = connection_->take_request_id();
  return request(connection_, RequestKind::AccountSummary, id, encode_req_account_summary(id, group, tags));
}

TwsResult<Subscription> TwsClient::pnl(std::string_view account, std::string_view model_code) {
  const auto id = connection_->take_request_id();
  return request(connection_, RequestKind::Pnl, id, encode_req_pnl(id, account, model_code));
}

TwsResult<Subscription> TwsClient::order_updates() {
  // Nothing is sent to the server for this stream, so it registers directly instead of going
  // through request().
  Subscription sub(connection_, connection_->open(RequestKind::OrderUpdates, -1), RequestKind::OrderUpdates, -1);
  if (sub.ended()) {
    return runtime::unexpected(TwsError{"not connected: " + sub.end_error().value_or(TwsError{}).text});
  }
  return sub;
}

TwsResult<void> TwsClient::place_order(std::int32_t order_id, const Contract& contract, const Order& order) {
  auto payload = encode_place_order(order_id, contract, order, connection_->server_version);
  if (!payload) return runtime::unexpected(std::move(payload.error()));
  // Success means that the message was sent, not that the order was accepted. No queue is opened
  // here; the order's progress shows on order_updates(), best opened beforehand.
  return connection_->send(*payload);
}

TwsResult<Subscription> TwsClient::cancel_order(std::int32_t order_id, std::string_view manual_cancel_time) {
  // The order id takes the place of a request id, as the order's statuses and notices are
  // identified by it.
  return request(connection_, RequestKind::CancelOrder, order_id, encode_cancel_order(order_id, manual_cancel_time));
}

TwsResult<Subscription> TwsClient::matching_symbols(std::string_view pattern) {
  const auto id = connection_->take_request_id();
  return request(connection_, RequestKind::MatchingSymbols, id, encode_req_matching_symbols(id, pattern));
}

TwsResult<Subscription> TwsClient::contract_details(const Contract& contract) {
  const auto id = connection_->take_request_id();
  return request(connection_, RequestKind::ContractDetails, id,
                 encode_req_contract_details(id, contract, connection_->server_version));
}

TwsResult<Subscription> TwsClient::market_depth(const Contract& contract, std::int32_t rows, bool smart_depth) {
  const auto id = connection_->take_request_id();
  // Cancelling depth needs the smart flag again, yet release() passes on just kind, id and queue,
  // so the flag is kept in the kind.
  return request(connection_, smart_depth ? RequestKind::SmartMarketDepth : RequestKind::MarketDepth, id,
                 encode_req_mkt_depth(id, contract, rows, smart_depth));
}

TwsResult<Subscription> TwsClient::tick_by_tick(const Contract& contract, std::string_view tick_type,
                                                std::int32_t number_of_ticks, bool ignore_size) {
  const auto id = connection_->take_request_id();
  return request(connection_, RequestKind::TickByTick, id,
                 encode_req_tick_by_tick(id, contract, tick_type, number_of_ticks, ignore_size));
}

TwsResult<Subscription> TwsClient::market_data(const Contract& contract, std::string_view generic_ticks,
                                               bool snapshot, bool regulatory_snapshot) {
  const auto id = connection_->take_request_id();
  return request(connection_, RequestKind::MarketData, id,
                 encode_req_mkt_data(id, contract, generic_ticks, snapshot, regulatory_snapshot));
}

}  // namespace orvane::net::tws
