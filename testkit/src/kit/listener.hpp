#pragma once
// The part every fake server shares: a socket on 127.0.0.1 with a free port, a thread that accepts, and
// one thread per connection that does the TLS handshake and runs the server's own conversation. stop()
// ends every blocked read at once (the sockets are shut down under the threads) and joins them.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "peer_stream.hpp"
#include "testkit/kit/http_message.hpp"
#include "testkit/kit/server_tls.hpp"

namespace orvane::testkit::kit {

class Listener {
 public:
  using Conversation = std::function<void(PeerStream&)>;

  // Throws std::runtime_error when the socket or the certificate cannot be set up.
  Listener(std::optional<ServerTls> tls, Conversation conversation);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  std::uint16_t port() const { return port_; }
  bool tls() const { return ssl_ctx_ != nullptr; }
  std::size_t accepted() const { return accepted_.load(); }
  // "SCHEME://HOST:PORT/path", with `tls_scheme` when the server speaks TLS.
  std::string url(std::string_view plain_scheme, std::string_view tls_scheme, std::string_view host,
                  std::string_view path) const;
  void stop();
  // Ends every open connection with a TCP reset under the threads that serve them; their reads fail and
  // their conversations end as with a peer that reset.
  void reset_connections();

  // Between two requests of a kept-alive connection: waits for the next one to begin (true), or ends the
  // connection as a keep-alive time-out does when close_idle_connections asks for it, or the server stops (false).
  bool await_next_request(PeerStream& stream);
  // The keep-alive time-out running out now: every connection waiting in await_next_request ends with
  // PeerStream::close_idle(how). Returns once they have, with how many there were.
  std::size_t close_idle_connections(IdleEnd how);
  // Connections whose TLS handshake resumed an earlier session.
  std::size_t tls_resumed() const { return resumed_.load(); }

  // Answers with `reply` after its delay, as its action says: written, a reset, an orderly close without a
  // byte of answer, or no answer until the server stops. True when the answer was written and the connection
  // may go on.
  bool deliver(PeerStream& stream, const Reply& reply);

  // Sleeps for `d` unless the server stops first; false when it stopped.
  bool sleep_for(std::chrono::milliseconds d);
  void wait_for_stop();

 private:
  void accept_loop();
  void serve(int fd);

  Conversation conversation_;
  SSL_CTX* ssl_ctx_ = nullptr;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<std::size_t> accepted_{0};
  std::atomic<std::size_t> resumed_{0};

  std::mutex m_;
  std::condition_variable stopped_cv_;
  bool stopping_ = false;
  std::set<int> live_fds_;
  // Connections between two requests, from the moment their answer was written (the client may send its next
  // request before the server's thread is back waiting for it), and how many closes for idleness have been asked
  // for so far: such a connection closes when the count moves past what it was when its answer went out.
  struct Idle {
    std::uint64_t id;
    std::uint64_t asked;
  };
  void mark_idle(const PeerStream& stream);  // caller holds m_
  std::map<const PeerStream*, Idle> idle_;
  std::uint64_t next_idle_ = 0;
  std::uint64_t idle_closes_asked_ = 0;
  IdleEnd idle_end_ = IdleEnd::CloseNotifyAndFin;  // of the close asked for last
  std::size_t closed_idle_ = 0;
  std::vector<std::thread> connections_;
  std::thread acceptor_;
};

}  // namespace orvane::testkit::kit
