#pragma once
// The websocket for coroutines on the runtime (a market-data task). Messages arrive on a bounded
// channel, so a task can wait for them in select_biased beside its stop signal and its commands
// without ever cancelling a read (which would tear a websocket down). When the caller does not take
// messages out, the channel fills and reading stops: back-pressure, nothing dropped. A Client lives on
// the runtime it was opened on and must not outlive it.
//
//   auto client = co_await websocket::Client::connect({.url = url});
//   if (!client) co_return log(client.error().message);
//   for (;;) {
//     auto ev = co_await runtime::select_biased(runtime::changed(stop_rx), runtime::recv(client->incoming()));
//     if (ev.index() == 0) { client->close(); break; }
//     auto& in = std::get<1>(ev);
//     if (!in || !std::holds_alternative<websocket::Message>(*in)) break;  // Closed, Error or the end
//     co_await client->send_text(R"({"action":"pong"})");
//   }
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "net/websocket/connect_options.hpp"
#include "net/websocket/message.hpp"
#include "runtime/channel.hpp"
#include "runtime/result.hpp"
#include "runtime/task.hpp"

namespace orvane::net::websocket {

namespace detail {
class Connection;
}

class Client {
 public:
  // Opens on the calling coroutine's executor, within options.connect_timeout.
  static runtime::Task<runtime::Result<Client, Error>> connect(ConnectOptions options);

  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;
  // Drops the connection unless a close is under way, which then ends by itself (close_timeout).
  ~Client();

  // Every message in order; then one Closed or Error; then the end of the channel. Pings are answered
  // underneath and never show here; with the liveness options set, a peer that answers none of ours ends it
  // with an Error.
  runtime::Receiver<Incoming>& incoming() { return incoming_; }

  // Safe to call from any task; sends go out one after another in call order.
  runtime::Task<runtime::Result<void, Error>> send_text(std::string text);
  runtime::Task<runtime::Result<void, Error>> send_binary(std::string bytes);

  // Starts the closing handshake and returns at once; its end shows on incoming(). Without a code the
  // Close frame has no payload.
  void close(std::optional<std::uint16_t> code = std::nullopt, std::string reason = {});

 private:
  Client(std::shared_ptr<detail::Connection> connection, runtime::Receiver<Incoming> incoming);
  runtime::Task<runtime::Result<void, Error>> send(FrameKind kind, std::string data);

  std::shared_ptr<detail::Connection> connection_;
  runtime::Receiver<Incoming> incoming_;
  bool closing_ = false;
};

}  // namespace orvane::net::websocket
