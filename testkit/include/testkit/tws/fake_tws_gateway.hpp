#pragma once
// A fake Trader Workstation / IB Gateway on 127.0.0.1, speaking the TWS socket protocol as its public
// documentation describes it: "API\0" and a framed version range, the server's version and time, then framed
// messages of NUL-terminated fields. Each test scripts what the gateway does on each connection; the gateway
// knows nothing of any message's layout beyond what the script writes out field by field.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace orvane::testkit::tws {

using Fields = std::vector<std::string>;

// The length prefix and the NUL-terminated fields, as the gateway sends them.
std::string frame_fields(const Fields& fields);

class FakeTwsGateway;

// The descriptor of one session, shared with the gateway so that its end can wake a blocked script.
struct SessionSocket {
  std::mutex m;
  int fd = -1;
  // Held across each whole message written, so that the gateway's own messages never split the script's.
  std::mutex write_m;
  void shutdown();
  void close(bool reset);
};

// One accepted connection, driven by the script on a thread of its own.
class FakeTwsSession {
 public:
  FakeTwsSession(std::shared_ptr<SessionSocket> socket, FakeTwsGateway& gateway, std::size_t index);
  ~FakeTwsSession();

  // Reads "API\0" and the framed range; answers the range text ("v169..176"), nullopt when the client
  // sent something else or hung up.
  std::optional<std::string> read_handshake();
  void send_hello(int server_version, const std::string& connection_time = "20261216 09:30:00 EST");
  // One message's fields, nullopt at end of stream. While the gateway is stalled, what arrives is recorded
  // and left unanswered: the script never sees it.
  std::optional<Fields> read_message();
  // Nothing is written while the gateway is stalled.
  void send(const Fields& fields);
  void send_raw(const std::string& bytes);
  // Closes the connection (the client sees end of stream); with `reset`, as a TCP reset.
  void close(bool reset = false);

  // The usual start: handshake, hello at `server_version`, startApi read, then nextValidId and
  // managedAccounts. Answers the startApi fields, nullopt when the client went away first.
  std::optional<Fields> accept(int server_version, const std::string& accounts, int next_order_id = 1);

  // Reads messages until the client hangs up, calling the responder of each message id that has one.
  using Responder = std::function<void(FakeTwsSession&, const Fields&)>;
  void serve(const std::map<std::string, Responder>& responders);

  std::size_t index() const { return index_; }

 private:
  static Fields split_fields(const std::string& payload);
  bool read_exact(char* out, std::size_t size);
  std::optional<std::string> read_frame();

  int fd() const;
  std::shared_ptr<SessionSocket> socket_;
  FakeTwsGateway& gateway_;
  std::size_t index_;
};

class FakeTwsGateway {
 public:
  using Script = std::function<void(FakeTwsSession&)>;
  explicit FakeTwsGateway(Script script);
  ~FakeTwsGateway();
  FakeTwsGateway(const FakeTwsGateway&) = delete;
  FakeTwsGateway& operator=(const FakeTwsGateway&) = delete;

  int port() const { return port_; }
  std::string address() const;

  std::size_t connections() const;
  // What the clients sent after their handshake, per connection in order of acceptance.
  std::vector<Fields> received(std::size_t connection = 0) const;
  // Waits (bounded) until connection `connection` has sent a message with id `message_id`.
  bool wait_for(std::size_t connection, const std::string& message_id) const;

  // Faults, on every connection still open. Ends each one: an orderly end of the stream, or with `reset` a
  // TCP reset; the scripts see the end of the stream and return.
  void drop_clients(bool reset = false);
  // Writes `bytes` as they stand on each connection, between the script's own messages.
  void send_garbage(const std::string& bytes);
  // A message TWS sends of its own on each connection, between the script's messages: what another client's
  // action makes it report, such as the end of that client's order. Nothing while the gateway is stalled.
  void push(const Fields& fields);
  // A gateway that hangs with its sockets open: every connection, and every one accepted meanwhile, is read
  // and recorded but gets no answer and no message at all until resume(). What was sent meanwhile stays
  // unanswered after it.
  void stall();
  void resume();
  bool stalled() const { return stalled_.load(); }

  // Stops accepting and ends every connection at once, also under a write that a client which reads nothing
  // holds up; returns once every script has returned. The destructor does the same.
  void stop();

 private:
  friend class FakeTwsSession;
  void record(std::size_t connection, Fields fields);
  void accept_loop();

  Script script_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> stalled_{false};
  std::thread acceptor_;
  mutable std::mutex m_;
  std::vector<std::thread> sessions_;
  std::vector<std::shared_ptr<SessionSocket>> session_sockets_;
  std::vector<std::vector<Fields>> received_;
};

// A loopback port on which nothing listens (bound once and released).
int unused_port();
// Whether something accepts TCP connections on the loopback port (a real gateway on a developer's machine,
// which a test must not talk to).
bool listening_on_loopback(int port);

}  // namespace orvane::testkit::tws
