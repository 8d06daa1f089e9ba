// What it costs an order that it goes out at most once. The agent keeps its pooled connection and stops only
// libcurl's own resend after a dropped connection, so an order on a kept connection should cost what a read of
// the same bytes costs (a read may be sent again, so nothing is stopped for it). A fresh connection per order,
// the other way to make sure, is measured beside them: a TLS connect for every order.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "net/http/agent.hpp"
#include "testkit/kit/http_server.hpp"
#include "testkit/scoped_env.hpp"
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

// A TLS server on loopback with its test CA trusted for the time of one benchmark.
struct Peer {
  explicit Peer(bool keep_alive)
      : ca(testkit::TestCa::generate().value()),
        server(
            [keep_alive](const kit::RecordedRequest&) {
              auto reply = kit::Reply::text(200, R"({"orderId":"1","status":"ACCEPTED"})");
              if (!keep_alive) reply.header("Connection", "close");
              return reply;
            },
            kit::ServerTls::from(ca.server())) {
    env.set("SSL_CERT_FILE", ca.ca_cert_path().string());
    env.unset("SSL_CERT_DIR");
  }
  testkit::TestCa ca;
  kit::HttpServer server;
  testkit::ScopedEnv env;
};

void send_orders(benchmark::State& state, http::Method method, bool keep_alive) {
  Peer peer(keep_alive);
  const http::Agent agent({.user_agent = "Mozilla/5.0 (X11; Linux x86_64)"});
  const http::Request request{method, peer.server.url("/api/orders/single"), browser_headers(), kBody};
  if (!agent.send(request)) {
    state.SkipWithError("the fake server did not answer");
    return;
  }
  for (auto _ : state) {
    auto answer = agent.send(request);
    if (!answer || answer->status != 200) {
      state.SkipWithError("an order was not answered");
      break;
    }
    benchmark::DoNotOptimize(answer->body.data());
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["connections"] = static_cast<double>(peer.server.connections_accepted());
}

// The order as it goes out: POST on the kept connection, its resend stopped.
void BM_OrderOnKeptConnection(benchmark::State& state) { send_orders(state, http::Method::Post, true); }
// The same bytes as a read, which libcurl may send again: the one-request rule's cost is the difference.
void BM_SameBytesReadOnKeptConnection(benchmark::State& state) { send_orders(state, http::Method::Get, true); }
// The other way: a new TLS connection for every order, the server closing each after its answer.
void BM_OrderOnFreshConnection(benchmark::State& state) { send_orders(state, http::Method::Post, false); }

BENCHMARK(BM_OrderOnKeptConnection)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SameBytesReadOnKeptConnection)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OrderOnFreshConnection)->Unit(benchmark::kMicrosecond);

}  // namespace
