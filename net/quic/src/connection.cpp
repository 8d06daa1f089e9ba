/*
 * Turns the public stream and connection handles into calls on a shared ConnectionCore, which
 * holds the transport state. Waiting operations hand a poll function to core->wait(): an empty
 * optional means nothing is ready yet, otherwise it carries a value or an error. The branches for
 * select_biased use the same kind of polls without a task of their own. Streams and running tasks
 * share ownership of the core, but only Connection handles share the Owner whose destructor closes
 * the connection.
 */
#include "net/quic/connection.hpp"

#include <boost/asio/post.hpp>

#include "connection_core.hpp"

namespace orvane::net::quic {
namespace detail {
// Declared by hand here and defined in client_endpoint.cpp, so both signatures have to be changed
// together.
Result<std::shared_ptr<ConnectionCore>> connect_client(boost::asio::any_io_executor ex,
                                                       const boost::asio::ip::udp::endpoint& server,
                                                       const ClientOptions& options);
}  // namespace detail

// --- Stream ---------------------------------------------------------------------------------------

Stream::Stream(std::shared_ptr<detail::ConnectionCore> core, std::shared_ptr<detail::StreamState> state)
    : core_(std::move(core)), state_(std::move(state)) {}
// Moving empties the source's pointers, so its destructor releases nothing.
Stream::Stream(Stream&& o) noexcept = default;
// The stream held so far is released before the new one is taken over. Without the self-check, a
// self-move would give up the stream it is meant to keep.
Stream& Stream::operator=(Stream&& o) noexcept {
  if (this != &o) {
    release();
    core_ = std::move(o.core_);
    state_ = std::move(o.state_);
  }
  return *this;
}
Stream::~Stream() {
  release();
}

// Resetting both pointers makes a second call harmless, and an empty or moved-from handle passes
// through untouched.
void Stream::release() {
  if (core_ && state_) core_->release(*state_);
  core_.reset();
  state_.reset();
}

std::int64_t Stream::id() const {
  return state_ ? state_->id : -1;
}

// The local copies live in the coroutine frame and keep core and state alive during the wait, even
// if the handle is moved meanwhile. The caller's buffer has to last until the task is done.
runtime::Task<Result<std::size_t>> Stream::read_some(std::span<std::uint8_t> into) {
  auto core = core_;
  auto state = state_;
  if (!core) co_return runtime::unexpected(std::string("no stream"));
  co_return co_await core->wait([&] { return core->poll_read(*state, into); });
}

// For 10 bytes, a first read of 4 leaves subspan(4) with 6 to fill. An empty span succeeds without
// touching the stream. Every round goes through this handle, so it must stay in place until the
// task ends.
runtime::Task<Result<void>> Stream::read_exact(std::span<std::uint8_t> into) {
  std::size_t got = 0;
  while (got < into.size()) {
    auto n = co_await read_some(into.subspan(got));
    if (!n) co_return runtime::unexpected(n.error());
    // The remaining span is never empty here, so 0 can only mean the end of the stream.
    if (*n == 0) co_return runtime::unexpected(std::string("stream ended early"));
    got += *n;
  }
  co_return Result<void>();
}

// Queues first and waits for room afterwards, so an error from the wait does not mean the bytes
// were never queued.
runtime::Task<Result<void>> Stream::write(std::span<const std::uint8_t> bytes) {
  auto core = core_;
  auto state = state_;
  if (!core) co_return runtime::unexpected(std::string("no stream"));
  if (auto queued = core->queue_write(*state, bytes); !queued) co_return queued;
  co_return co_await core->wait([&] { return core->poll_write_room(*state); });
}

// Only forwards a view: the text has to stay alive until the task has queued it.
runtime::Task<Result<void>> Stream::write(std::string_view text) {
  return write(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

runtime::Task<Result<void>> Stream::delivered() {
  auto core = core_;
  auto state = state_;
  if (!core) co_return runtime::unexpected(std::string("no stream"));
  co_return co_await core->wait([&] { return core->poll_delivered(*state); });
}

Result<void> Stream::finish() {
  if (!core_) return runtime::unexpected(std::string("no stream"));
  return core_->finish(*state_);
}

// --- Connection -----------------------------------------------------------------------------------

struct Connection::Owner {
  explicit Owner(std::shared_ptr<detail::ConnectionCore> c) : core(std::move(c)) {}
  Owner(const Owner&) = delete;
  Owner& operator=(const Owner&) = delete;
  // Runs when the last Connection copy goes, even if Streams or waiting tasks still hold the core.
  // It also runs after an explicit close(), so the core then gets a second close call.
  ~Owner() {
    core->close(0, "");
    core->schedule_flush();
  }
  std::shared_ptr<detail::ConnectionCore> core;
};

// owner_ is declared before core_ and so initialised first, copying the pointer before it is moved
// from. Swapping the two members would give Owner a null core.
Connection::Connection(std::shared_ptr<detail::ConnectionCore> core)
    : owner_(std::make_shared<Owner>(core)), core_(std::move(core)) {}

Result<Connection> Connection::connect(boost::asio::any_io_executor ex, const boost::asio::ip::udp::endpoint& server,
                                       const ClientOptions& options) {
  auto core = detail::connect_client(std::move(ex), server, options);
  if (!core) return runtime::unexpected(core.error());
  return Connection(std::move(*core));
}

// Needs a valid() connection. The task holds the core but not the Owner, so dropping the last
// handle meanwhile still closes the connection.
runtime::Task<Result<void>> Connection::handshake() {
  auto core = core_;
  co_return co_await core->wait([&] { return core->poll_handshake(); });
}

namespace {

// Shared by the four open and accept calls. The parameters are taken by value and live in the
// coroutine frame, which lets the poll capture them by reference across the wait.
runtime::Task<Result<Stream>> stream_task(std::shared_ptr<detail::ConnectionCore> core, bool open, bool bidi) {
  auto r = co_await core->wait([&] { return open ? core->poll_open(bidi) : core->poll_accept(bidi); });
  if (!r) co_return runtime::unexpected(r.error());
  co_return Stream(core, std::move(*r));
}

}  // namespace

runtime::Task<Result<Stream>> Connection::open_bidi_stream() {
  return stream_task(core_, true, true);
}
runtime::Task<Result<Stream>> Connection::open_uni_stream() {
  return stream_task(core_, true, false);
}
runtime::Task<Result<Stream>> Connection::accept_bidi_stream() {
  return stream_task(core_, false, true);
}
runtime::Task<Result<Stream>> Connection::accept_uni_stream() {
  return stream_task(core_, false, false);
}

Result<void> Connection::send_datagram(std::span<const std::uint8_t> bytes) {
  return core_->send_datagram(bytes);
}

// Draws on the same poll as the datagram branch, so a datagram goes to whichever of them polls
// first.
runtime::Task<Result<Bytes>> Connection::recv_datagram() {
  auto core = core_;
  co_return co_await core->wait([&] { return core->poll_datagram(); });
}

std::uint64_t Connection::dropped_datagrams() const {
  return core_->dropped_datagrams();
}

void Connection::close(std::uint64_t app_error_code, std::string_view reason) {
  core_->close(app_error_code, reason);
  core_->schedule_flush();
}

std::optional<std::string> Connection::close_reason() const {
  return core_->close_reason();
}

boost::asio::ip::udp::endpoint Connection::remote_endpoint() const {
  return core_->remote_endpoint();
}

namespace detail {
// Listeners are registered for the whole core, not for one source, so a wake-up does not say which
// branch is ready; each has to be polled again.
void add_listener(ConnectionCore* core, const std::shared_ptr<runtime::detail::Notify>& n) {
  core->add_ready_listener(n);
}
void remove_listener(ConnectionCore* core, const std::shared_ptr<runtime::detail::Notify>& n) {
  core->remove_ready_listener(n);
}
std::optional<Result<Bytes>> poll_datagram(ConnectionCore* core) {
  return core->poll_datagram();
}
// Unpacks two layers: no optional means no stream yet, an error is passed on, and a state becomes
// a Stream. shared_from_this() turns the raw pointer into shared ownership, so the Stream can
// outlive the branch.
std::optional<Result<Stream>> poll_uni_stream(ConnectionCore* core) {
  auto r = core->poll_accept(false);
  if (!r) return std::nullopt;
  if (!*r) return Result<Stream>(runtime::unexpected(r->error()));
  return Result<Stream>(Stream(core->shared_from_this(), std::move(**r)));
}
std::optional<Result<void>> poll_handshake(ConnectionCore* core) {
  return core->poll_handshake();
}
}  // namespace detail

// The branch keeps a raw pointer, so the connection must outlive it. The inner braces initialise
// the ConnectionBranch base.
Connection::DatagramBranch datagram(Connection& c) {
  return {{c.core_.get()}};
}
Connection::UniStreamBranch uni_stream(Connection& c) {
  return {{c.core_.get()}};
}
Connection::HandshakeBranch handshake_done(Connection& c) {
  return {{c.core_.get()}};
}

}  // namespace orvane::net::quic
