#pragma once
// A fake DXtrade web-trading server on 127.0.0.1 (HTTPS and WSS on one port with a test CA, or plain), on the
// fake-server kit: the login page with its csrf meta tag, the login answer, the account switch, the user
// settings, and the Atmosphere push socket at /client/connector. Every endpoint can be scripted per test and
// every request is recorded with its headers as they came, so a test checks the wire.
//
//   FakeDxTradeServer server(kit::ServerTls::from(ca.server()));
//   server.on("POST", "/api/accounts/switch", [](auto&) { return kit::Reply::text(409, "busy"); });
//   server.on_push([&](kit::WsPeer& peer, std::size_t n) {
//     peer.send_text(tracking_frame(kTrackingId));
//     peer.send_text(push_frame({accounts_message("D1", true)}));
//     server.hold(peer, n);
//   });
//   ... connect to server.base_url() ...
//   EXPECT_EQ(server.requests_to("/api/auth/login").size(), 1u);
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testkit/kit/http_message.hpp"
#include "testkit/kit/server_tls.hpp"
#include "testkit/kit/ws_server.hpp"

namespace orvane::testkit::dxtrade {

// What the server writes, as its web client receives it.
// The login page: a bare HTML document with <meta name="csrf" content="…">, or without the tag when
// `csrf_token` is nullopt.
std::string login_page(std::optional<std::string_view> csrf_token);
// {"loginInfoTO":{"successful":true}} and the like; `successful` is written as given (JSON text).
std::string login_answer(std::string_view successful_json);
// One push envelope: {"accountId":…,"body":…,"type":…}; `account_id` null when absent.
std::string push_message(std::string_view type, std::string_view body_json,
                         std::optional<std::string_view> account_id = std::nullopt);
// An ACCOUNTS message naming one current account (also the only available one).
std::string accounts_message(std::string_view account_id, std::optional<bool> paper_money);
// An ACCOUNTS message listing `available` paper accounts, in order, of which `current` is the current one.
std::string accounts_message(std::string_view current, const std::vector<std::string>& available);
// One account of an account list, paperMoney left out when absent.
struct ListedAccount {
  std::string id;
  std::optional<bool> paper_money;
};
// An ACCOUNTS message listing `available` in order, with `current` as the current account's own record.
std::string account_list_message(const ListedAccount& current, const std::vector<ListedAccount>& available);
// The server's report that the login's session is now on `account_id`: {"accountId":…} as the body.
std::string account_switched_message(std::string_view account_id);
// An Atmosphere frame with the message-size prefix: "<length>|m1|m2…".
std::string push_frame(const std::vector<std::string>& messages);
// The frame that carries the connection's tracking id: "36|<id>|".
std::string tracking_frame(std::string_view tracking_id);

class FakeDxTradeServer {
 public:
  using Endpoint = std::function<kit::Reply(const kit::RecordedRequest&)>;
  // The n-th push connection (from 0) once its handshake is answered; the connection ends when it returns.
  using PushSession = std::function<void(kit::WsPeer& peer, std::size_t n)>;

  // Connections are kept alive between requests, as HTTP/1.1 has it. Answers by default: GET / the login page
  // (csrf "csrf-0"), POST /api/auth/login success, POST /api/accounts/switch 200, GET and PUT /api/users/settings
  // 200 "{}", everything else 404; each login answer sets a cookie. The default push session sends a tracking id and a paper account "D1" and holds the socket.
  explicit FakeDxTradeServer(std::optional<kit::ServerTls> tls = std::nullopt);
  ~FakeDxTradeServer();
  FakeDxTradeServer(const FakeDxTradeServer&) = delete;
  FakeDxTradeServer& operator=(const FakeDxTradeServer&) = delete;

  // "https://127.0.0.1:PORT" (or http), no trailing slash.
  std::string base_url() const;
  std::string base_url_for_host(std::string_view host) const;

  // `path` without the query. Replaces the earlier endpoint of that method and path.
  void on(std::string method, std::string path, Endpoint endpoint);
  void on_push(PushSession session);

  // Reads the client's frames until the connection ends, recording them for client_frames, and answers each
  // Ping with a Pong of its payload.
  void hold(kit::WsPeer& peer, std::size_t n);

  // Every request in arrival order: HTTP requests and push handshakes alike.
  std::vector<kit::RecordedRequest> requests() const;
  std::vector<kit::RecordedRequest> requests_to(std::string_view path) const;
  bool wait_for_requests_to(std::string_view path, std::size_t n,
                            std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // What push connection `n` received from the client (through hold), in order.
  std::vector<kit::WsFrame> client_frames(std::size_t n) const;
  // Waits until connection `n` has received a frame `match` accepts.
  bool wait_for_client_frame(std::size_t n, const std::function<bool(const kit::WsFrame&)>& match,
                             std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  bool wait_for_push_ended(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  // Faults, set off while a client is connected. The push ones reach every push connection open now, at its
  // session's next send or read (within 100 ms in hold()); a connection that comes later is not touched.
  // Each open push connection sends a Close without a status code and ends.
  void close_push();
  // Each open push connection receives `frame` as one text frame, as the server pushes what happens on its side.
  void push_to_all(std::string frame);
  // Each open push connection receives `bytes`: as one text frame, or with `raw` as they stand on the socket
  // (no frame at all).
  void send_garbage(std::string bytes, bool raw = false);
  // Every open connection, push and HTTP alike, ends with a TCP reset.
  void reset_connections();
  // The next request to `path` (without the query) is read and recorded, and then its connection ends without a
  // byte of answer: `how` is Reply::Action::Close (an orderly close) or Reset (a TCP reset). Later ones are
  // answered as scripted, so a request sent again is carried out, and shows as read twice.
  void drop_next_request_to(std::string path, kit::Reply::Action how);
  // The server's keep-alive time-out running out now: every kept-alive HTTP connection waiting for its next
  // request ends as `how` says (by default with TLS close_notify and then FIN, a bare FIN over plain HTTP, as
  // web servers end idle connections). Returns once they have ended, with how many there were; push
  // connections stay.
  std::size_t close_idle_connections(kit::IdleEnd how = kit::IdleEnd::CloseNotifyAndFin);
  // Until release(path): every request to `path` (without the query) is read and recorded, and then waits for its
  // answer, as a slow server's does; the test does what it will meanwhile (pushes, moves the session) and then
  // lets them go, to be answered as scripted. wait_for_requests_to tells when one has arrived.
  void hold_requests_to(std::string path);
  void release(std::string_view path);
  // Until resume(): requests and push handshakes get no answer, and push connections in hold() read nothing
  // (so they answer no Ping either).
  void stall();
  void resume();
  bool stalled() const;

  void stop();

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::unique_ptr<kit::WsServer> server_;
};

}  // namespace orvane::testkit::dxtrade
