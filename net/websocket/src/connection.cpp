/*
 * Opens and drives one websocket, over TCP or TLS, as a chain of callbacks that must run on one
 * executor, since the state has no lock. Opening goes through URL and header checks, name lookup,
 * connecting to each address in turn, TLS if asked for, and the upgrade, under one shared
 * deadline. After that, sends and pings pass through one queue, reads are started one at a time by
 * the owner, and an optional timer watches for silence. The first reason given to end() is kept;
 * code that gives up on the connection records it first and then closes the socket, so pending
 * operations fail and can report that reason. Handlers hold a shared_ptr to the object, which
 * keeps it alive while an operation is pending.
 */
#include "connection.hpp"

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <algorithm>
#include <cctype>
#include <deque>
#include <vector>

#include "net/request_text/request_text.hpp"
#include "net/sockets/close_on_exec.hpp"
#include "net/tls_trust/trust_anchors.hpp"
#include "net/websocket/url.hpp"

namespace orvane::net::websocket::detail {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using beast::error_code;

// Header names are compared without regard to case, so "Upgrade" and "UPGRADE" both match the
// lower-case list.
bool reserved_header(std::string_view name) {
  static constexpr std::string_view kReserved[] = {"upgrade", "connection", "sec-websocket-key",
                                                   "sec-websocket-version", "sec-websocket-extensions"};
  std::string low(name);
  // The cast to unsigned char matters: std::tolower is undefined for negative values, which a
  // plain char can hold for bytes above 127.
  for (auto& c : low) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return std::find(std::begin(kReserved), std::end(kReserved), low) != std::end(kReserved);
}

std::string describe_tls(const error_code& ec, SSL* ssl) {
  std::string text = "TLS handshake failed: " + ec.message();
  if (ssl) {
    // The error code alone says little more than that verification failed; the verify result names
    // the cause, such as an expired certificate, and is added in brackets.
    const long verify = SSL_get_verify_result(ssl);
    if (verify != X509_V_OK) text += std::string(" (") + X509_verify_cert_error_string(verify) + ")";
  }
  return text;
}

// One queued send or ping. It stays at the front of writes_ while it is being written, because the
// stream reads straight from its data.
struct PendingWrite {
  FrameKind kind;
  bool ping = false;
  std::string data;
  Connection::Callback<void(Connection::Sent)> done;
};

// The websocket over plain TCP or over TLS: the same steps, with the TLS ones only for the latter.
template <bool Tls>
class ConnectionImpl final : public Connection, public std::enable_shared_from_this<ConnectionImpl<Tls>> {
  using Next = std::conditional_t<Tls, beast::ssl_stream<beast::tcp_stream>, beast::tcp_stream>;

 public:
  ConnectionImpl(asio::any_io_executor ex, ConnectOptions options, Endpoint endpoint, std::unique_ptr<ssl::context> tls)
      : executor_(ex),
        options_(std::move(options)),
        endpoint_(std::move(endpoint)),
        tls_(std::move(tls)),
        resolver_(ex),
        open_timer_(ex),
        write_timer_(ex),
        alive_timer_(ex),
        ws_(make_stream(ex, tls_.get())) {}

  asio::any_io_executor executor() const override { return executor_; }
  // Stays true while a closing handshake is running, and turns false once an end is recorded.
  bool is_open() const override { return open_ && !ended_; }

  void start(Callback<void(Opened)> done) {
    opened_ = std::move(done);
    open_deadline_ = std::chrono::steady_clock::now() + options_.connect_timeout;
    open_timer_.expires_at(open_deadline_);
    open_timer_.async_wait([self = this->shared_from_this()](error_code ec) {
      // The second test covers a timer that had already expired when the opening finished: its
      // handler can still arrive without an error, and must not close a connection that is now in
      // use.
      if (ec || self->opened_done_) return;
      // The flag goes up before the cancellations, so the step they interrupt is reported as a
      // time-out and not as a cancelled operation. This handler does not call fail_open itself;
      // the interrupted step does.
      self->open_timed_out_ = true;
      self->resolver_.cancel();
      beast::get_lowest_layer(self->ws_).close();
    });
    resolver_.async_resolve(endpoint_.host, endpoint_.port,
                            [self = this->shared_from_this()](error_code ec, tcp::resolver::results_type found) {
                              if (ec) return self->fail_open("cannot resolve " + self->endpoint_.host, ec);
                              self->on_resolved(found);
                            });
  }

  void read(Callback<void(Incoming)> done) override {
    // After the end, each read gets a copy of the recorded outcome and the stream is not touched
    // again.
    if (ended_) return later(std::move(done), *end_);
    reading_ = true;
    read_since_ = std::chrono::steady_clock::now();
    ws_.async_read(buffer_, [self = this->shared_from_this(), done = std::move(done)](error_code ec, std::size_t) mutable {
      // Cleared before done runs, because done may start the next read, which sets it again.
      self->reading_ = false;
      done(self->on_read(ec));
    });
  }

  void write(FrameKind kind, std::string data, Callback<void(Sent)> done) override {
    if (ended_) return later(std::move(done), Sent(Error{"the websocket is closed"}));
    writes_.push_back(PendingWrite{kind, false, std::move(data), std::move(done)});
    // A size of 1 means nothing was in flight before this entry, so it must be started here. With
    // more, the completion of the entry in front starts the next one.
    if (writes_.size() == 1) write_front();
  }

  void ping(std::string payload, Callback<void(Sent)> done) override {
    if (ended_) return later(std::move(done), Sent(Error{"the websocket is closed"}));
    if (payload.size() > ws::ping_data::static_capacity) {
      return later(std::move(done), Sent(Error{"a ping payload is at most 125 bytes"}));
    }
    // Pings share the queue with messages, so a ping waits behind a large message and falls under
    // the same send_timeout. The Text kind is only a filler, as a control frame has no text or
    // binary kind.
    writes_.push_back(PendingWrite{FrameKind::Text, true, std::move(payload), std::move(done)});
    if (writes_.size() == 1) write_front();
  }

  std::chrono::steady_clock::time_point last_received() const override { return last_received_; }

  void close(std::optional<std::uint16_t> code, std::string reason, Callback<void(Sent)> done) override {
    // A second close, or one after the end, succeeds at once; it does not wait for the handshake
    // already running.
    if (ended_ || closing_) return later(std::move(done), Sent());
    closing_ = true;
    // Beast applies its handshake limit to the closing handshake too, so this is what bounds the
    // wait for the peer's answer. The idle limit and Beast's own keep-alive pings stay off.
    ws::stream_base::timeout limits{options_.close_timeout, ws::stream_base::none(), false};
    ws_.set_option(limits);
    ws::close_reason why;
    // Without a code the reason is dropped as well, since a Close payload has to begin with the
    // code.
    if (code) {
      why.code = *code;
      // A Close payload holds at most 125 bytes and the code takes two, so a reason of 200 bytes
      // is cut to its first 123.
      why.reason.assign(reason.data(), std::min(reason.size(), why.reason.max_size()));
    }
    ws_.async_close(why, [self = this->shared_from_this(), done = std::move(done)](error_code ec) mutable {
      // The peer's answer came, or it never will: the connection is over either way.
      self->end(Closed{});
      beast::get_lowest_layer(self->ws_).close();
      // A peer that answers and hangs up, or hangs up without answering, ends a close as well: only
      // a failure with nothing of that kind counts.
      const bool ended_anyway = ec == asio::error::operation_aborted || ec == ws::error::closed ||
                                ec == asio::error::not_connected || ec == asio::error::eof ||
                                ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
                                ec == asio::ssl::error::stream_truncated || ec == beast::error::timeout;
      if (ec && !ended_anyway) return done(Error{"closing handshake: " + ec.message()});
      done(std::nullopt);
    });
  }

  void abort() override {
    // Recorded before anything is cancelled, so a pending read or write fails with this text
    // instead of a bare "operation aborted".
    end(Error{"the websocket was dropped"});
    resolver_.cancel();
    open_timer_.cancel();
    write_timer_.cancel();
    alive_timer_.cancel();
    beast::get_lowest_layer(ws_).close();
  }

 private:
  static ws::stream<Next, false> make_stream(asio::any_io_executor ex, ssl::context* tls) {
    if constexpr (Tls) {
      return ws::stream<Next, false>(ex, *tls);
    } else {
      (void)tls;
      return ws::stream<Next, false>(ex);
    }
  }

  void fail_open(const std::string& what, const error_code& ec) {
    // Failures can come from several steps, and opened_ may be called only once; the first outcome
    // wins.
    if (opened_done_) return;
    opened_done_ = true;
    open_timer_.cancel();
    beast::get_lowest_layer(ws_).close();
    // A time-out hides the error of the step it interrupted. With the default limit the text ends
    // in "timed out after 30000 ms". An empty ec means that what is already the full text.
    std::string text = open_timed_out_ ? "connecting to " + endpoint_.authority + " timed out after " +
                                             std::to_string(options_.connect_timeout.count()) + " ms"
                                       : ec ? what + ": " + ec.message() : what;
    auto done = std::move(opened_);
    done(Opened(Error{std::move(text)}));
  }

  void on_resolved(const tcp::resolver::results_type& found) {
    for (const auto& entry : found) candidates_.push_back(entry.endpoint());
    // The initial error is what gets reported if the list of addresses is empty.
    connect_to(0, asio::error::host_not_found);
  }

  // Each address the name gave, in turn, as Asio's range connect does, on a socket opened here: Asio's
  // own would not be close-on-exec. The last failure is the one told.
  void connect_to(std::size_t next, error_code last) {
    // With two addresses, 0 and 1 are tried, and a failure of the second arrives here as next == 2
    // with that second error in last.
    if (next == candidates_.size()) return fail_open("cannot connect to " + endpoint_.authority, last);
    auto& socket = beast::get_lowest_layer(ws_).socket();
    error_code ec;
    // A failed attempt leaves the socket open, and it must be closed before it can be opened
    // again, perhaps for the other IP version. An error from closing is ignored.
    socket.close(ec);
    if (auto opened = open_close_on_exec(socket, candidates_[next].protocol())) return connect_to(next + 1, opened);
    beast::get_lowest_layer(ws_).async_connect(candidates_[next], [self = this->shared_from_this(), next](error_code ec) {
      // Past the time limit the socket was closed under the attempt: no other address is tried.
      if (ec && (self->open_timed_out_ || self->opened_done_)) {
        return self->fail_open("cannot connect to " + self->endpoint_.authority, ec);
      }
      if (ec) return self->connect_to(next + 1, ec);
      // Turns off Nagle's algorithm, so small frames are not held back waiting for an
      // acknowledgement.
      beast::get_lowest_layer(self->ws_).socket().set_option(tcp::no_delay(true));
      if constexpr (Tls) {
        self->tls_handshake();
      } else {
        self->ws_handshake();
      }
    });
  }

  void tls_handshake() {
    if constexpr (Tls) {
      SSL* native = ws_.next_layer().native_handle();
      // SNI carries names only; an IP literal is checked against the certificate's IP entries.
      if (!endpoint_.host_is_ip) {
        SSL_set_tlsext_host_name(native, endpoint_.host.c_str());
        SSL_set1_host(native, endpoint_.host.c_str());
      } else {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(native), endpoint_.host.c_str());
      }
      // The name or address set above is checked as part of verifying the peer, so a certificate
      // issued for another host fails the handshake.
      ws_.next_layer().set_verify_mode(ssl::verify_peer);
      ws_.next_layer().async_handshake(ssl::stream_base::client, [self = this->shared_from_this()](error_code ec) {
        if (ec) {
          if (self->opened_done_) return;
          const std::string text = describe_tls(ec, self->ws_.next_layer().native_handle());
          // The empty code keeps fail_open from adding the error message a second time, as
          // describe_tls has already put it in.
          return self->fail_open(text, {});
        }
        self->ws_handshake();
      });
    }
  }

  void ws_handshake() {
    // The upgrade gets only what earlier steps left: with a limit of 30000 ms and 12000 ms spent,
    // 18000 ms remain. If the deadline has just passed, the minimum of 1 ms keeps the limit
    // positive, so it expires almost at once.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(open_deadline_ - std::chrono::steady_clock::now());
    ws_.set_option(ws::stream_base::timeout{std::max(left, std::chrono::milliseconds(1)), ws::stream_base::none(), false});
    ws_.set_option(ws::stream_base::decorator([headers = options_.headers](ws::request_type& req) {
      req.erase(beast::http::field::user_agent);
      for (const auto& h : headers) {
        // Host is left out here because it is passed to async_handshake below; inserting it as
        // well would send it twice. For other names insert() keeps repeated headers instead of
        // replacing them.
        if (!beast::iequals(h.name, "Host")) req.insert(h.name, h.value);
      }
    }));
    ws_.read_message_max(options_.max_message_size);
    // One frame per message, as browsers send them.
    ws_.auto_fragment(false);
    // Beast reports the end of the closing handshake's TCP teardown as the read's result; whether a
    // Close had come first is what tells a clean end from a broken one.
    ws_.control_callback([this](ws::frame_type kind, beast::string_view) {
      last_received_ = std::chrono::steady_clock::now();
      if (kind == ws::frame_type::close) close_received_ = true;
    });
    std::string host = endpoint_.authority;
    for (const auto& h : options_.headers) {
      // If the caller gives several Host headers, the last one is used.
      if (beast::iequals(h.name, "Host")) host = h.value;
    }
    ws_.async_handshake(response_, host, endpoint_.target, [self = this->shared_from_this()](error_code ec) {
      if (ec == ws::error::upgrade_declined) {
        // response_ holds the server's HTTP answer, so a refusal can be told by its status, such
        // as 403.
        return self->fail_open("websocket handshake declined with HTTP " + std::to_string(self->response_.result_int()),
                               ec);
      }
      // Beast's own limit may expire before open_timer_ is handled; setting the flag gives both
      // the same time-out text.
      if (ec == beast::error::timeout) self->open_timed_out_ = true;
      if (ec) return self->fail_open("websocket handshake failed", ec);
      self->opened_done_ = true;
      self->open_ = true;
      self->last_received_ = std::chrono::steady_clock::now();
      self->open_timer_.cancel();
      // Replaces the remaining connect time, which was set for the upgrade, with the limit for a
      // closing handshake.
      ws::stream_base::timeout limits{self->options_.close_timeout, ws::stream_base::none(), false};
      self->ws_.set_option(limits);
      if (self->options_.ping_interval.count() > 0 || self->options_.silence_limit.count() > 0) {
        self->next_ping_ = self->last_received_ + self->options_.ping_interval;
        self->arm_liveness();
      }
      auto done = std::move(self->opened_);
      done(Opened(std::static_pointer_cast<Connection>(self)));
    });
  }

  // Silence counts from the later of the peer's last frame and the start of the read now waiting: while
  // no read waits, the peer's frames stay unread in the socket and say nothing of it.
  std::chrono::steady_clock::time_point quiet_since(std::chrono::steady_clock::time_point now) const {
    // Returning now while no read waits makes the silence zero. If the last frame came at 10 s and
    // a read began at 50 s, silence counts from 50 s, so a long pause by the owner does not end
    // the connection as soon as it reads again.
    return reading_ ? std::max(last_received_, read_since_) : now;
  }

  void arm_liveness() {
    const auto now = std::chrono::steady_clock::now();
    // Starts at the far end of time so that either option can lower it. Called only when at least
    // one of the two is on.
    auto wake = std::chrono::steady_clock::time_point::max();
    if (options_.ping_interval.count() > 0) wake = next_ping_;
    // With pings every 5 s, a silence limit of 20 s, the next ping due at 15 s and the last frame
    // at 12 s, the timer wakes at 15 s, the earlier of 15 and 32.
    if (options_.silence_limit.count() > 0) wake = std::min(wake, quiet_since(now) + options_.silence_limit);
    alive_timer_.expires_at(wake);
    alive_timer_.async_wait([self = this->shared_from_this()](error_code ec) {
      if (ec || self->ended_ || self->closing_) return;
      self->check_liveness();
    });
  }

  void check_liveness() {
    const auto now = std::chrono::steady_clock::now();
    // Silence is measured afresh, because frames may have come since the timer was set; in that
    // case the connection goes on and the timer is set again below.
    if (options_.silence_limit.count() > 0 && now - quiet_since(now) >= options_.silence_limit) {
      end(Error{"nothing from the server for " + std::to_string(options_.silence_limit.count()) +
                " ms, not even a pong"});
      // Without a closing handshake: a peer that answers nothing would hold it for its whole time limit.
      write_timer_.cancel();
      beast::get_lowest_layer(ws_).close();
      return;
    }
    if (options_.ping_interval.count() > 0 && now >= next_ping_) {
      // A ping that fails has failed the connection, which the pending read reports.
      ping({}, [](Sent) {});
      // Counted from now and not from the missed time, so a late wake-up sends one ping instead of
      // a burst to catch up.
      next_ping_ = now + options_.ping_interval;
    }
    arm_liveness();
  }

  Incoming on_read(const error_code& ec) {
    if (!ec) {
      // Control frames update this in their callback; a message counts only once it is complete.
      last_received_ = std::chrono::steady_clock::now();
      Message m{ws_.got_text() ? FrameKind::Text : FrameKind::Binary, beast::buffers_to_string(buffer_.data())};
      // The bytes were copied into the message above. The buffer must be emptied, or the next
      // message would be appended to this one.
      buffer_.consume(buffer_.size());
      return m;
    }
    if (ec == ws::error::closed || close_received_) {
      const auto& why = ws_.reason();
      Closed closed;
      // A Close without a payload leaves the code unset in the result, while a Close with 1000
      // gives 1000.
      if (why.code != ws::close_code::none) closed.code = static_cast<std::uint16_t>(why.code);
      closed.reason = std::string(why.reason.c_str());
      end(closed);
      return closed;
    }
    // Reached when this side ended the connection, by silence, a send time-out or an abort: the
    // read failed only because the socket was closed, so the recorded reason is returned instead
    // of ec.
    if (ended_) return *end_;
    std::string text = ec.message();
    if (ec == ws::error::bad_frame_payload) text = "invalid UTF-8 in a text message (" + text + ")";
    end(Error{std::move(text)});
    return *end_;
  }

  void write_front() {
    // The reference stays valid while the write runs, since push_back on a deque does not move
    // existing elements and the entry is removed only on completion.
    PendingWrite& w = writes_.front();
    ws_.text(w.kind == FrameKind::Text);
    write_timer_.expires_after(options_.send_timeout);
    write_timer_.async_wait([self = this->shared_from_this()](error_code ec) {
      if (ec) return;
      // Closing the socket makes the pending write fail, and its completion then finds this reason
      // in end_ and hands it to the sender.
      self->end(Error{"a send took longer than " + std::to_string(self->options_.send_timeout.count()) + " ms"});
      beast::get_lowest_layer(self->ws_).close();
    });
    auto written = [self = this->shared_from_this()](error_code ec) {
      self->write_timer_.cancel();
      // Moved out before pop_front destroys the entry, so the callback can still be called at the
      // end.
      PendingWrite finished = std::move(self->writes_.front());
      self->writes_.pop_front();
      if (!self->writes_.empty()) {
        if (ec) {
          // Everything queued behind a failed send fails with it.
          for (auto& queued : self->writes_) queued.done(Error{"send failed: " + ec.message()});
          self->writes_.clear();
        } else {
          // The next send starts before the finished one is reported. A callback that sends again
          // is therefore queued behind those already waiting.
          self->write_front();
        }
      }
      if (ec) {
        // Prefers a recorded Error, such as the send time-out, to the cancellation it caused. A
        // recorded Closed has no error text, so the write's own error is used then.
        std::string text = self->ended_ && std::holds_alternative<Error>(*self->end_)
                               ? std::get<Error>(*self->end_).message
                               : "send failed: " + ec.message();
        return finished.done(Error{std::move(text)});
      }
      finished.done(std::nullopt);
    };
    if (w.ping) {
      ws_.async_ping(ws::ping_data(w.data.data(), w.data.size()), std::move(written));
    } else {
      ws_.async_write(asio::buffer(w.data), [written = std::move(written)](error_code ec, std::size_t) mutable {
        written(ec);
      });
    }
  }

  // A completion that is known at once still runs later, as Asio expects of every operation.
  template <class Done, class Value>
  void later(Done done, Value value) {
    asio::post(executor_, [done = std::move(done), value = std::move(value)]() mutable { done(std::move(value)); });
  }

  void end(Incoming why) {
    if (ended_) return;
    ended_ = true;
    end_ = std::move(why);
    // A liveness wait left pending would hold a shared_ptr and keep the ended connection in memory
    // until the timer fired.
    alive_timer_.cancel();
  }

  asio::any_io_executor executor_;
  ConnectOptions options_;
  Endpoint endpoint_;
  std::unique_ptr<ssl::context> tls_;  // before the stream that refers to it
  tcp::resolver resolver_;
  std::vector<tcp::endpoint> candidates_;
  asio::steady_timer open_timer_;
  std::chrono::steady_clock::time_point open_deadline_;
  asio::steady_timer write_timer_;
  asio::steady_timer alive_timer_;
  std::chrono::steady_clock::time_point next_ping_;
  ws::stream<Next, false> ws_;
  ws::response_type response_;
  // Collects the frames of one message and is empty again before the next read.
  beast::flat_buffer buffer_;
  std::deque<PendingWrite> writes_;
  Callback<void(Opened)> opened_;
  // Set once the opening has succeeded or failed; later failures and a late timer check it and do
  // nothing.
  bool opened_done_ = false;
  bool open_timed_out_ = false;
  bool open_ = false;
  bool closing_ = false;
  bool close_received_ = false;
  std::chrono::steady_clock::time_point last_received_{};
  bool reading_ = false;
  std::chrono::steady_clock::time_point read_since_{};
  bool ended_ = false;
  // Has a value exactly when ended_ is true, as end() sets both, so code that dereferences it must
  // test ended_ first or have just called end().
  std::optional<Incoming> end_;
};

// Returns null and fills error when the trust anchors cannot be loaded, so no connection is
// attempted without them.
std::unique_ptr<ssl::context> make_tls_context(std::string& error) {
  auto ctx = std::make_unique<ssl::context>(ssl::context::tls_client);
  ctx->set_options(ssl::context::no_sslv2 | ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                   ssl::context::no_tlsv1_1);
  ctx->set_verify_mode(ssl::verify_peer);
  const TrustAnchors trust = trust_anchors();
  error_code ec;
  if (trust.system_store()) {
    ctx->set_default_verify_paths(ec);
  } else {
    if (!trust.ca_file.empty()) ctx->load_verify_file(trust.ca_file, ec);
    // A file and a directory can both be used. The directory is skipped after a failed file, so
    // that a later success does not overwrite the error.
    if (!ec && !trust.ca_dir.empty()) ctx->add_verify_path(trust.ca_dir, ec);
  }
  if (ec) {
    error = "cannot load the trust anchors: " + ec.message();
    return nullptr;
  }
  return ctx;
}

}  // namespace

void Connection::open(asio::any_io_executor executor, ConnectOptions options, Callback<void(Opened)> done) {
  // Takes done away from this function, so it can be used only once and the caller must return
  // right after it. Posting means done does not run before open() has returned.
  auto refuse = [&](Error e) {
    asio::post(executor, [done = std::move(done), e = std::move(e)]() mutable { done(Opened(std::move(e))); });
  };
  auto endpoint = parse_url(options.url);
  if (!endpoint) return refuse(endpoint.error());
  for (const auto& h : options.headers) {
    if (reserved_header(h.name)) return refuse(Error{"the handshake header " + h.name + " is the websocket client's own"});
    // Beast writes field values as given: a line break would end the header there and start one of the
    // sender's choosing (a cookie comes from the server). The value itself is never shown, it may be a login.
    if (!fits_one_header_line(h.name) || !fits_one_header_line(h.value)) {
      // A name that itself holds the forbidden character is replaced by the word "name", so the
      // error text cannot carry the line break further, for example into a log.
      return refuse(Error{"the handshake header " + (fits_one_header_line(h.name) ? h.name : std::string("name")) +
                          " holds a line break or NUL character"});
    }
  }
  if (endpoint->tls) {
    std::string error;
    auto ctx = make_tls_context(error);
    if (!ctx) return refuse(Error{error});
    auto c = std::make_shared<ConnectionImpl<true>>(executor, std::move(options), std::move(*endpoint), std::move(ctx));
    // The local pointer goes away on return; from here the handlers started by start() own the
    // connection until it is handed to done.
    c->start(std::move(done));
  } else {
    auto c = std::make_shared<ConnectionImpl<false>>(executor, std::move(options), std::move(*endpoint), nullptr);
    c->start(std::move(done));
  }
}

}  // namespace orvane::net::websocket::detail
