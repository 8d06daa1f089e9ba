#include "net/websocket/blocking_socket.hpp"

#include <boost/asio/io_context.hpp>

#include "connection.hpp"

namespace orvane::net::websocket {

using runtime::Result;
using runtime::unexpected;

// The connection runs on a private io_context that only the owning thread runs, inside each call.
// Outcomes land in shared slots, so a callback that runs after a call has given up (the read left
// pending at a time-out) still has somewhere to go.
struct BlockingSocket::State {
  boost::asio::io_context io;
  std::shared_ptr<detail::Connection> connection;
  std::shared_ptr<std::optional<Incoming>> read_slot = std::make_shared<std::optional<Incoming>>();
  bool read_pending = false;
  std::optional<Incoming> ended;

  ~State() {
    if (connection) {
      connection->abort();
      connection.reset();
      // Lets the aborted operations finish, so nothing of the connection outlives the io_context.
      io.restart();
      io.run_for(std::chrono::seconds(1));
    }
  }

  // Runs the io_context until `done` holds or `deadline` passes; false at the deadline.
  template <class Done>
  bool run_until(Done done, std::chrono::steady_clock::time_point deadline) {
    while (!done()) {
      if (io.stopped()) io.restart();
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) return false;
      io.run_one_for(deadline - now);
    }
    return true;
  }
  // For operations that end by a time limit of the connection's own.
  template <class Done>
  void run_until(Done done) {
    while (!done()) {
      if (io.stopped()) io.restart();
      io.run_one();
    }
  }

  Result<void, Error> sent(const detail::Connection::Sent& outcome) {
    if (outcome) return unexpected(*outcome);
    return {};
  }

  Result<void, Error> close(std::optional<std::uint16_t> code, std::string reason) {
    if (!connection) return {};
    auto outcome = std::make_shared<std::optional<detail::Connection::Sent>>();
    connection->close(code, std::move(reason), [outcome](detail::Connection::Sent r) { *outcome = std::move(r); });
    // Bounded by the close time limit inside the connection.
    run_until([&] { return outcome->has_value(); });
    return sent(**outcome);
  }

  Result<void, Error> send(std::optional<FrameKind> kind, std::string_view data) {
    if (!connection) return unexpected(Error{"the websocket is closed"});
    auto outcome = std::make_shared<std::optional<detail::Connection::Sent>>();
    auto done = [outcome](detail::Connection::Sent s) { *outcome = std::move(s); };
    if (kind) {
      connection->write(*kind, std::string(data), std::move(done));
    } else {
      connection->ping(std::string(data), std::move(done));
    }
    // Bounded by the connection's send time limit, which drops the connection when it passes.
    run_until([&] { return outcome->has_value(); });
    return sent(**outcome);
  }
};

BlockingSocket::BlockingSocket(std::unique_ptr<State> state) : state_(std::move(state)) {}
BlockingSocket::BlockingSocket(BlockingSocket&&) noexcept = default;
BlockingSocket& BlockingSocket::operator=(BlockingSocket&&) noexcept = default;
BlockingSocket::~BlockingSocket() = default;

Result<BlockingSocket, Error> BlockingSocket::connect(ConnectOptions options) {
  auto state = std::make_unique<State>();
  std::optional<detail::Connection::Opened> opened;
  detail::Connection::open(state->io.get_executor(), std::move(options),
                           [&opened](detail::Connection::Opened o) { opened = std::move(o); });
  // Bounded by the connect time limit inside the connection.
  state->run_until([&] { return opened.has_value(); });
  if (auto* e = std::get_if<Error>(&*opened)) return unexpected(std::move(*e));
  state->connection = std::get<std::shared_ptr<detail::Connection>>(std::move(*opened));
  return BlockingSocket(std::move(state));
}

ReadResult BlockingSocket::read(std::chrono::milliseconds timeout) {
  State& s = *state_;
  if (s.ended) return std::visit([](auto& v) -> ReadResult { return v; }, *s.ended);
  if (!s.connection) return Error{"the websocket is closed"};
  if (!s.read_pending) {
    s.read_pending = true;
    s.connection->read([slot = s.read_slot](Incoming in) { *slot = std::move(in); });
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  if (!s.run_until([&] { return s.read_slot->has_value(); }, deadline)) return TimedOut{};
  s.read_pending = false;
  Incoming in = std::move(**s.read_slot);
  s.read_slot->reset();
  if (!std::holds_alternative<Message>(in)) s.ended = in;
  return std::visit([](auto& v) -> ReadResult { return std::move(v); }, in);
}

Result<void, Error> BlockingSocket::send_text(std::string_view text) { return state_->send(FrameKind::Text, text); }

Result<void, Error> BlockingSocket::send_binary(std::string_view bytes) {
  return state_->send(FrameKind::Binary, bytes);
}

Result<void, Error> BlockingSocket::send_ping(std::string_view payload) { return state_->send(std::nullopt, payload); }

std::chrono::steady_clock::time_point BlockingSocket::last_received() const {
  return state_ && state_->connection ? state_->connection->last_received() : std::chrono::steady_clock::time_point{};
}

Result<void, Error> BlockingSocket::close() { return state_->close(std::nullopt, {}); }

Result<void, Error> BlockingSocket::close(std::uint16_t code, std::string_view reason) {
  return state_->close(code, std::string(reason));
}

bool BlockingSocket::is_open() const { return state_ && state_->connection && state_->connection->is_open(); }

}  // namespace orvane::net::websocket
