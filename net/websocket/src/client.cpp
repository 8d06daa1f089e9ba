/*
 * Gives coroutines a websocket whose connection runs on a strand of its own, while callers may
 * await from another executor. Each operation is an initiation object that dispatches onto the
 * strand, and resume() carries its outcome back to the waiting coroutine. Once connect() has
 * opened the connection it spawns pump(), which reads until the end and feeds the bounded channel
 * behind incoming(). The client and the pump share ownership of the connection, so a closing
 * handshake can finish after the client is destroyed.
 */
#include "net/websocket/client.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "connection.hpp"

namespace orvane::net::websocket {

using runtime::Result;
using runtime::Task;
using runtime::unexpected;

namespace {

namespace asio = boost::asio;
using detail::Connection;
using Awaitable = const asio::use_awaitable_t<>&;

// Hands an outcome that the connection produced on its strand to the awaiting coroutine, on the
// coroutine's own executor.
template <class Handler, class Value>
void resume(Handler handler, Value value) {
  // The executor has to be read from the handler before the handler is moved into the lambda
  // below. Dispatch runs the lambda at once when already on that executor and queues it otherwise.
  auto target = asio::get_associated_executor(handler);
  asio::dispatch(target, [h = std::move(handler), v = std::move(value)]() mutable { std::move(h)(std::move(v)); });
}

// Initiations as named types: g++ 12 mishandles lambdas with captures inside a co_await operand.
struct OpenOp {
  asio::any_io_executor strand;
  ConnectOptions options;
  template <class Handler>
  void operator()(Handler handler) {
    // The open itself starts on the strand, and the same strand is passed on as the connection's
    // executor, so timers, socket handlers and the first step cannot run at the same time.
    asio::dispatch(strand, [ex = strand, options = std::move(options), h = std::move(handler)]() mutable {
      Connection::open(ex, std::move(options),
                       [h = std::move(h)](Connection::Opened o) mutable { resume(std::move(h), std::move(o)); });
    });
  }
};

// One read, started on the connection's strand. The lambda holds its own shared_ptr, so the
// connection stays alive until the read has been started.
struct ReadOp {
  std::shared_ptr<Connection> connection;
  template <class Handler>
  void operator()(Handler handler) {
    asio::dispatch(connection->executor(), [c = connection, h = std::move(handler)]() mutable {
      c->read([h = std::move(h)](Incoming in) mutable { resume(std::move(h), std::move(in)); });
    });
  }
};

struct WriteOp {
  std::shared_ptr<Connection> connection;
  FrameKind kind;
  std::string data;
  template <class Handler>
  void operator()(Handler handler) {
    // The write queue has no lock: reaching it only from the strand is what keeps sends from
    // several tasks from changing it at once.
    asio::dispatch(connection->executor(),
                   [c = connection, kind = kind, data = std::move(data), h = std::move(handler)]() mutable {
                     c->write(kind, std::move(data),
                              [h = std::move(h)](Connection::Sent s) mutable { resume(std::move(h), std::move(s)); });
                   });
  }
};

// Reads for the whole life of the connection and feeds the channel, waiting when it is full. Once the
// receiver is gone it reads on without sending, so a close that was started still hears its answer.
Task<void> pump(std::shared_ptr<Connection> connection, runtime::Sender<Incoming> tx) {
  bool delivering = true;
  for (;;) {
    ReadOp op{connection};
    Incoming in = co_await asio::async_initiate<Awaitable, void(Incoming)>(std::move(op), asio::use_awaitable);
    const bool last = !std::holds_alternative<Message>(in);
    if (delivering) {
      // While the channel is full this waits, and no further read is started, so the peer's data
      // stays in the socket.
      auto sent = co_await tx.send(std::move(in));
      delivering = static_cast<bool>(sent);
    }
    // Returning destroys tx, which ends the channel right behind the Closed or Error just sent.
    if (last) co_return;
  }
}

}  // namespace

Client::Client(std::shared_ptr<detail::Connection> connection, runtime::Receiver<Incoming> incoming)
    : connection_(std::move(connection)), incoming_(std::move(incoming)) {}

Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;

Client::~Client() {
  // A moved-from client has a null connection_ and nothing to drop. With closing_ set the pump
  // still owns the connection and reads until the handshake ends.
  if (!connection_ || closing_) return;
  asio::dispatch(connection_->executor(), [c = connection_] { c->abort(); });
}

Task<Result<Client, Error>> Client::connect(ConnectOptions options) {
  const auto executor = co_await asio::this_coro::executor;
  asio::any_io_executor strand = asio::make_strand(executor);
  // Taken out before options is moved into the operation on the next line.
  const std::size_t capacity = options.incoming_capacity;
  OpenOp op{strand, std::move(options)};
  Connection::Opened opened =
      co_await asio::async_initiate<Awaitable, void(Connection::Opened)>(std::move(op), asio::use_awaitable);
  if (auto* e = std::get_if<Error>(&opened)) co_return unexpected(std::move(*e));
  auto connection = std::get<std::shared_ptr<Connection>>(std::move(opened));
  auto channel = runtime::bounded_channel<Incoming>(capacity);
  // The pump gets its own shared_ptr and runs on the strand, independent of the task that called
  // connect().
  asio::co_spawn(strand, pump(connection, std::move(channel.first)), asio::detached);
  co_return Client(std::move(connection), std::move(channel.second));
}

Task<Result<void, Error>> Client::send(FrameKind kind, std::string data) {
  if (!connection_) co_return unexpected(Error{"the websocket is closed"});
  WriteOp op{connection_, kind, std::move(data)};
  Connection::Sent failed =
      co_await asio::async_initiate<Awaitable, void(Connection::Sent)>(std::move(op), asio::use_awaitable);
  if (failed) co_return unexpected(std::move(*failed));
  co_return Result<void, Error>();
}

Task<Result<void, Error>> Client::send_text(std::string text) { return send(FrameKind::Text, std::move(text)); }

Task<Result<void, Error>> Client::send_binary(std::string bytes) { return send(FrameKind::Binary, std::move(bytes)); }

void Client::close(std::optional<std::uint16_t> code, std::string reason) {
  if (!connection_ || closing_) return;
  // Set here and not on the strand, so a destructor that runs right after close() already sees it
  // and does not abort the handshake.
  closing_ = true;
  asio::dispatch(connection_->executor(), [c = connection_, code, reason = std::move(reason)]() mutable {
    c->close(code, std::move(reason), [](Connection::Sent) {});
  });
}

}  // namespace orvane::net::websocket
