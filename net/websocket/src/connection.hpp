#pragma once
// The one websocket connection both faces drive: callback operations on one executor (the blocking
// face's private io_context, or a strand of the runtime for the coroutine face). Every call and every
// callback happens on that executor. Beast stays in connection.cpp.
#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "net/websocket/connect_options.hpp"
#include "net/websocket/message.hpp"
#include "runtime/detail/unique_function.hpp"

namespace orvane::net::websocket::detail {

class Connection {
 public:
  // Default-constructible outcomes: Asio's awaitables need that of a completion's argument.
  using Opened = std::variant<std::shared_ptr<Connection>, Error>;
  using Sent = std::optional<Error>;  // nullopt: done
  template <class Sig>
  using Callback = runtime::detail::UniqueFunction<Sig>;

  static void open(boost::asio::any_io_executor executor, ConnectOptions options, Callback<void(Opened)> done);

  virtual ~Connection() = default;
  virtual boost::asio::any_io_executor executor() const = 0;

  // One read at a time: the next whole message, the peer's Close, or the error that ended it all.
  virtual void read(Callback<void(Incoming)> done) = 0;
  // Queued and sent one after another; a send that exceeds send_timeout drops the connection.
  virtual void write(FrameKind kind, std::string data, Callback<void(Sent)> done) = 0;
  // A Ping frame, queued behind the writes before it and bounded like them.
  virtual void ping(std::string payload, Callback<void(Sent)> done) = 0;
  // When the peer last sent a frame of any kind (messages, pings, pongs, Close), or when the handshake ended.
  virtual std::chrono::steady_clock::time_point last_received() const = 0;
  // The closing handshake, bounded by close_timeout. A pending read then ends with Closed.
  virtual void close(std::optional<std::uint16_t> code, std::string reason, Callback<void(Sent)> done) = 0;
  // Closes the socket now: what is pending ends with an error.
  virtual void abort() = 0;
  virtual bool is_open() const = 0;
};

}  // namespace orvane::net::websocket::detail
