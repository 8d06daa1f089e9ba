// What it costs an order that it goes out at most once. A change never goes on a kept connection (the server may
// have closed it while idle in a way libcurl only sees after writing onto it): each order opens a connection of
// its own, whose TLS handshake resumes the session of the order before. Beside it: the same bytes as a read on a
// kept connection (what an order cost when it went on one), and an order whose handshake has no session to resume.
#include <benchmark/benchmark.h>

#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "net/http/agent.hpp"
#include "testkit/kit/http_server.hpp"
#include "testkit/scoped_env.hpp"
#include "testkit/temp_dir.hpp"
#include "testkit/test_ca.hpp"

namespace {

using namespace orvane;
namespace http = net::http;
namespace kit = testkit::kit;

// An order as the DXtrade client sends it: its body and a browser's header set.
const std::string kBody =
    R"({"accountId":"D1","additionalParameters":{"DXBRO_ROUTING":"SMART"},"legs":[{"instrumentId":12345,)"
    R"("positionEffect":"CLOSING","ratioQuantity":1,"symbol":"AAPL"}],"orderSide":"SELL","orderType":"MARKET",)"
    R"("quantity":-100,"requestId":"gwt-uid-4821-3b7c2e0a-5d7f-4c1e-9a0b-1f2e3d4c5b6a","timeInForce":"DAY"})";

std::vector<http::Header> browser_headers() {
  return {{"Content-Type", "application/json; charset=UTF-8"},
          {"Accept", "*/*"},
          {"Accept-Language", "en-US,en;q=0.9"},
          {"Accept-Encoding", "gzip, deflate, br, zstd"},
          {"X-Requested-With", "XMLHttpRequest"},
          {"X-CSRF-Token", "csrf-0"},
          {"X-Atmosphere-tracking-id", "3b7c2e0a-5d7f-4c1e-9a0b-1f2e3d4c5b6a"},
          {"Sec-Fetch-Site", "same-origin"},
          {"Cookie", "DXTSESSION=login-0; JSESSIONID=page-0"}};
}

// The system's trust anchors, which a new connection loads in production.
constexpr const char* kSystemAnchors = "/etc/ssl/certs/ca-certificates.crt";

// A TLS server on loopback with its test CA trusted for the time of one benchmark; with `system_anchors`, among
// the system's anchors, so that a new connection loads as many as it does in production.
struct Peer {
  explicit Peer(bool system_anchors)
      : ca(testkit::TestCa::generate().value()),
        server([](const kit::RecordedRequest&) { return kit::Reply::text(200, R"({"orderId":"1","status":"ACCEPTED"})"); },
               kit::ServerTls::from(ca.server())) {
    std::string anchors = ca.ca_cert_path().string();
    if (system_anchors) {
      anchors = (dir.path() / "anchors.pem").string();
      std::ofstream out(anchors);
      out << std::ifstream(kSystemAnchors).rdbuf() << std::ifstream(ca.ca_cert_path()).rdbuf();
    }
    env.set("SSL_CERT_FILE", anchors);
    env.unset("SSL_CERT_DIR");
  }
  testkit::TestCa ca;
  kit::HttpServer server;
  testkit::TempDir dir;
  testkit::ScopedEnv env;
};

http::Agent make_agent() { return http::Agent({.user_agent = "Mozilla/5.0 (X11; Linux x86_64)"}); }

// `agent_per_order`: a new agent for every order, so that no TLS session is there to resume.
void send_orders(benchmark::State& state, http::Method method, bool agent_per_order, bool system_anchors = false) {
  Peer peer(system_anchors);
  std::optional<http::Agent> agent(make_agent());
  const http::Request request{method, peer.server.url("/api/orders/single"), browser_headers(), kBody};
  if (!agent->send(request)) {
    state.SkipWithError("the fake server did not answer");
    return;
  }
  for (auto _ : state) {
    if (agent_per_order) agent.emplace(make_agent());
    auto answer = agent->send(request);
    if (!answer || answer->status != 200) {
      state.SkipWithError("an order was not answered");
      break;
    }
    benchmark::DoNotOptimize(answer->body.data());
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["connections"] = static_cast<double>(peer.server.connections_accepted());
  state.counters["resumed"] = static_cast<double>(peer.server.tls_resumed());
}

// The order as it goes out: POST on a connection of its own, the TLS session resumed.
void BM_OrderOnItsOwnConnection(benchmark::State& state) { send_orders(state, http::Method::Post, false); }
// The same bytes as a read, on the kept connection the reads share.
void BM_SameBytesReadOnKeptConnection(benchmark::State& state) { send_orders(state, http::Method::Get, false); }
// An order with a full TLS handshake: what resuming the session saves.
void BM_OrderWithFullHandshake(benchmark::State& state) { send_orders(state, http::Method::Post, true); }

// As production trusts: the system's anchors, read by every new connection.
void BM_OrderOnItsOwnConnectionSystemAnchors(benchmark::State& state) {
  send_orders(state, http::Method::Post, false, true);
}

BENCHMARK(BM_OrderOnItsOwnConnection)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OrderOnItsOwnConnectionSystemAnchors)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SameBytesReadOnKeptConnection)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OrderWithFullHandshake)->Unit(benchmark::kMicrosecond);

}  // namespace
