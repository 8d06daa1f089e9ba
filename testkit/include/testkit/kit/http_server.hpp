#pragma once
// A scripted HTTP/1.1 server on 127.0.0.1 (a free port; HTTPS with a test CA's certificate), for the
// tests of every client that speaks HTTP. Each request is parsed from the raw bytes, recorded, and
// answered with what the test's handler returns; keep-alive connections are served until the client
// closes them, or close_idle_connections ends them as a server's keep-alive time-out would. Fakes of real servers (DXtrade, ...) are built on it by writing their handler from the
// peer's documentation, never from the client's own tables.
//
//   auto ca = testkit::TestCa::generate().value();
//   kit::HttpServer server([](const kit::RecordedRequest& req) {
//     if (req.target == "/login") return kit::Reply::text(200, "ok").set_cookie("SID=abc; Path=/");
//     return kit::Reply::text(404, "no");
//   }, kit::ServerTls::from(ca.server()));
//   ScopedEnv env;
//   env.set("SSL_CERT_FILE", ca.ca_cert_path());
//   ... client.get(server.url("/login")) ...
//   EXPECT_EQ(server.requests().at(0).header_names(), (std::vector<std::string>{"Host", ...}));
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testkit/kit/http_message.hpp"
#include "testkit/kit/server_tls.hpp"

namespace orvane::testkit::kit {

class HttpServer {
 public:
  // Runs on the connection's own thread; several connections may call it at once.
  using Handler = std::function<Reply(const RecordedRequest&)>;

  // Listening when constructed; throws std::runtime_error when it cannot listen.
  explicit HttpServer(Handler handler, std::optional<ServerTls> tls = std::nullopt);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  std::uint16_t port() const;
  // "https://127.0.0.1:PORT" (or http) followed by `path`.
  std::string url(std::string_view path = "/") const;
  // The same server under another host name (e.g. "localhost"), for a certificate's host-name check.
  std::string url_for_host(std::string_view host, std::string_view path = "/") const;

  std::vector<RecordedRequest> requests() const;
  // Waits until `n` requests have been recorded; false after `limit`.
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  std::size_t connections_accepted() const;
  // Connections whose TLS handshake resumed a session of an earlier one.
  std::size_t tls_resumed() const;
  // The keep-alive time-out running out now: every kept-alive connection waiting for its next request ends as
  // `how` says (by default as a TLS server ends it: close_notify, then FIN; plain TCP a bare FIN). Returns once
  // they have ended, with how many there were; a connection busy with a request is left alone.
  std::size_t close_idle_connections(IdleEnd how = IdleEnd::CloseNotifyAndFin);

  // Ends every connection (hung ones too) and joins the server's threads; the destructor calls it.
  void stop();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace orvane::testkit::kit
