// What it costs an order that it goes out at most once.
//
// On loopback: the order as the agent sends it (on the kept connection, looked at before the write), beside the
// same bytes as a read, an order on a connection of its own whose TLS session is resumed, and one whose handshake
// has no session to resume.
//
// Over a delaying link (20 ms and 80 ms round trips), after idle spells of 0.5 s and 10 s: the time from the press
// until the server holds the change, and until its answer, for an order (pre-check and order as place_order sends
// them), a cancel, a close and a subscription PUT. Three clients side by side in one process: the agent; the limit,
// one libcurl handle that keeps its one connection; and a change on a connection of its own with its TLS session
// resumed (the agent's way before it took kept connections for changes).
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "delaying_link.hpp"
#include "net/http/agent.hpp"
#include "testkit/kit/http_server.hpp"
#include "testkit/scoped_env.hpp"
#include "testkit/temp_dir.hpp"
#include "testkit/test_ca.hpp"

namespace {

using namespace orvane;
using namespace std::chrono_literals;
namespace http = net::http;
namespace kit = testkit::kit;
using Clock = std::chrono::steady_clock;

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

// The system's trust anchors, which the agent loads in production.
constexpr const char* kSystemAnchors = "/etc/ssl/certs/ca-certificates.crt";

// A TLS server on loopback that keeps its connections, with its test CA trusted for the time of one benchmark
// (with `system_anchors`, among the system's anchors). It notes when it holds each request, by path.
struct Peer {
  explicit Peer(bool system_anchors = false)
      : ca(testkit::TestCa::generate().value()),
        server(
            [this](const kit::RecordedRequest& req) {
              {
                std::lock_guard lock(m);
                held[req.target] = Clock::now();
              }
              return kit::Reply::text(200, R"({"orderId":"1","status":"ACCEPTED"})");
            },
            kit::ServerTls::from(ca.server())) {
    anchors = ca.ca_cert_path().string();
    if (system_anchors) {
      anchors = (dir.path() / "anchors.pem").string();
      std::ofstream out(anchors);
      out << std::ifstream(kSystemAnchors).rdbuf() << std::ifstream(ca.ca_cert_path()).rdbuf();
    }
    env.set("SSL_CERT_FILE", anchors);
    env.unset("SSL_CERT_DIR");
  }
  Clock::time_point held_at(const std::string& path) {
    std::lock_guard lock(m);
    return held[path];
  }
  std::mutex m;
  std::map<std::string, Clock::time_point> held;
  testkit::TestCa ca;
  kit::HttpServer server;
  testkit::TempDir dir;
  testkit::ScopedEnv env;
  std::string anchors;
};

// One request of a press.
struct Step {
  http::Method method;
  std::string path;
  std::string body;
  bool changes_nothing = false;
};

// A press as the DXtrade client sends it; the server holds the change when it has read `held`.
struct Press {
  const char* name;
  std::vector<Step> steps;
  std::string held;
};

const std::vector<Press>& presses() {
  static const std::vector<Press> all{
      {"order",
       {{http::Method::Post, "/api/prospectiveMetrics/orders/single", kBody, true},
        {http::Method::Post, "/api/orders/single", kBody}},
       "/api/orders/single"},
      {"cancel",
       {{http::Method::Delete, "/api/orders/cancel?accountId=D1&orderChainId=7", ""}},
       "/api/orders/cancel?accountId=D1&orderChainId=7"},
      {"close", {{http::Method::Post, "/api/positions/close", kBody}}, "/api/positions/close"},
      {"subscription PUT",
       {{http::Method::Put, "/api/marketdepth", R"({"symbolsToAdd":[],"symbolsToRemove":[]})"}},
       "/api/marketdepth"},
  };
  return all;
}

// What sends a press: the agent, or one of the libcurl clients it is measured against.
class Client {
 public:
  virtual ~Client() = default;
  virtual bool send(const std::string& base, const Step& step) = 0;
};

class AgentClient : public Client {
 public:
  bool send(const std::string& base, const Step& step) override {
    auto answer = agent_.send({step.method, base + step.path, browser_headers(), step.body, step.changes_nothing});
    return answer && answer->status == 200;
  }

 private:
  http::Agent agent_{{.user_agent = "Mozilla/5.0 (X11; Linux x86_64)"}};
};

std::size_t discard(char*, std::size_t size, std::size_t n, void*) {
  return size * n;
}

// The request on a libcurl handle as the agent would write it.
struct CurlRequest {
  CurlRequest(CURL* h, const std::string& url, const Step& step, const std::string& anchors) {
    for (const auto& header : browser_headers())
      headers = curl_slist_append(headers, (header.name + ": " + header.value).c_str());
    headers = curl_slist_append(headers, "Expect:");
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(h, CURLOPT_CAINFO, anchors.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &discard);
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, nullptr);
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    if (step.method == http::Method::Post) curl_easy_setopt(h, CURLOPT_POST, 1L);
    if (step.method == http::Method::Put) curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "PUT");
    if (step.method == http::Method::Delete) curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "DELETE");
    if (step.method != http::Method::Get && (step.method != http::Method::Delete || !step.body.empty())) {
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(step.body.size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, step.body.data());
    }
  }
  ~CurlRequest() { curl_slist_free_all(headers); }
  static bool answered(CURL* h) {
    long status = 0;
    return curl_easy_perform(h) == CURLE_OK && curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK &&
           status == 200;
  }
  curl_slist* headers = nullptr;
};

// The limit: one handle that keeps its one connection, every request written onto it without a look.
class KeptConnectionClient : public Client {
 public:
  explicit KeptConnectionClient(std::string anchors) : anchors_(std::move(anchors)), h_(curl_easy_init()) {}
  ~KeptConnectionClient() override { curl_easy_cleanup(h_); }
  bool send(const std::string& base, const Step& step) override {
    CurlRequest request(h_, base + step.path, step, anchors_);
    return CurlRequest::answered(h_);
  }

 private:
  std::string anchors_;
  CURL* h_;
};

// A connection of its own for every change (reads on a kept one), the TLS session of the one before resumed.
class OwnConnectionClient : public Client {
 public:
  explicit OwnConnectionClient(std::string anchors)
      : anchors_(std::move(anchors)), share_(curl_share_init()), kept_(curl_easy_init()) {
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_easy_setopt(kept_, CURLOPT_SHARE, share_);
  }
  ~OwnConnectionClient() override {
    curl_easy_cleanup(kept_);
    curl_share_cleanup(share_);
  }
  bool send(const std::string& base, const Step& step) override {
    if (step.changes_nothing || step.method == http::Method::Get) {
      CurlRequest request(kept_, base + step.path, step, anchors_);
      return CurlRequest::answered(kept_);
    }
    CURL* h = curl_easy_init();
    curl_easy_setopt(h, CURLOPT_SHARE, share_);
    curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
    CurlRequest request(h, base + step.path, step, anchors_);
    const bool ok = CurlRequest::answered(h);
    curl_easy_cleanup(h);
    return ok;
  }

 private:
  std::string anchors_;
  CURLSH* share_;
  CURL* kept_;
};

// The previous round's own-connection client sends the pre-check on its own connection too.
class OwnConnectionForEveryPostClient : public OwnConnectionClient {
 public:
  using OwnConnectionClient::OwnConnectionClient;
  bool send(const std::string& base, const Step& step) override {
    Step as_change = step;
    as_change.changes_nothing = false;
    return OwnConnectionClient::send(base, as_change);
  }
};

enum class Kind { Agent, Limit, OwnConnection };
const char* kind_name(Kind k) {
  switch (k) {
    case Kind::Agent:
      return "agent";
    case Kind::Limit:
      return "limit";
    case Kind::OwnConnection:
      return "own connection";
  }
  return "";
}

std::unique_ptr<Client> make_client(Kind kind, const std::string& anchors) {
  switch (kind) {
    case Kind::Agent:
      return std::make_unique<AgentClient>();
    case Kind::Limit:
      return std::make_unique<KeptConnectionClient>(anchors);
    case Kind::OwnConnection:
      return std::make_unique<OwnConnectionForEveryPostClient>(anchors);
  }
  return nullptr;
}

// The loopback cost of one order through `kind`.
void BM_OrderOnLoopback(benchmark::State& state, Kind kind, bool system_anchors) {
  Peer peer(system_anchors);
  auto client = make_client(kind, peer.anchors);
  const std::string base = peer.server.url("");
  const auto& order = presses().front();
  for (auto _ : state) {
    for (const auto& step : order.steps) {
      if (!client->send(base, step)) {
        state.SkipWithError("an order was not answered");
        return;
      }
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["connections"] = static_cast<double>(peer.server.connections_accepted());
  state.counters["resumed"] = static_cast<double>(peer.server.tls_resumed());
}
BENCHMARK_CAPTURE(BM_OrderOnLoopback, agent, Kind::Agent, false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_OrderOnLoopback, agent_system_anchors, Kind::Agent, true)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_OrderOnLoopback, limit, Kind::Limit, false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_OrderOnLoopback, own_connection, Kind::OwnConnection, false)->Unit(benchmark::kMicrosecond);

// A new agent for every order: no TLS session to resume, no connection to keep.
void BM_OrderWithFullHandshake(benchmark::State& state) {
  Peer peer;
  const std::string base = peer.server.url("");
  for (auto _ : state) {
    AgentClient client;
    for (const auto& step : presses().front().steps) {
      if (!client.send(base, step)) {
        state.SkipWithError("an order was not answered");
        return;
      }
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OrderWithFullHandshake)->Unit(benchmark::kMicrosecond);

// One client and one press, pressed again and again after its idle spell.
struct Lane {
  Kind kind;
  const Press* press;
  std::unique_ptr<Client> client;
  Clock::time_point last_end;
  std::vector<double> held_ms;
  std::vector<double> answer_ms;
};

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Presses every lane `samples` times, each after `gap` of idleness on its own connection. Lanes run side by side
// when the gap leaves room for a round of all of them, one after another when it does not.
void BM_PressOverDelayingLink(benchmark::State& state) {
  const auto one_way = std::chrono::milliseconds(state.range(0) / 2);
  const auto gap = std::chrono::milliseconds(state.range(1));
  const int samples = static_cast<int>(state.range(2));
  Peer peer;
  orvane::bench::DelayingLink link(peer.server.port(), one_way);
  const std::string base = "https://127.0.0.1:" + std::to_string(link.port());
  std::vector<Lane> lanes;
  for (const auto& press : presses()) {
    for (const auto kind : {Kind::Agent, Kind::Limit, Kind::OwnConnection}) {
      lanes.push_back({kind, &press, make_client(kind, peer.anchors), {}, {}, {}});
    }
  }
  const auto press_once = [&](Lane& lane, bool record) {
    const auto start = Clock::now();
    for (const auto& step : lane.press->steps) {
      if (!lane.client->send(base, step)) return false;
    }
    lane.last_end = Clock::now();
    if (record) {
      const auto ms = [&](Clock::time_point t) { return std::chrono::duration<double, std::milli>(t - start).count(); };
      lane.held_ms.push_back(ms(peer.held_at(lane.press->held)));
      lane.answer_ms.push_back(ms(lane.last_end));
    }
    return true;
  };
  const bool side_by_side = gap >= 5s;
  for (auto _ : state) {
    for (auto& lane : lanes) {
      if (!press_once(lane, false)) state.SkipWithError("a press was not answered");
    }
    const auto run = [&](std::vector<Lane*> group) {
      for (int i = 0; i < samples; ++i) {
        for (Lane* lane : group) {
          std::this_thread::sleep_until(lane->last_end + gap);
          if (!press_once(*lane, true)) state.SkipWithError("a press was not answered");
        }
      }
    };
    if (side_by_side) {
      std::vector<Lane*> all;
      for (auto& lane : lanes) all.push_back(&lane);
      run(all);
    } else {
      for (auto& lane : lanes) run({&lane});
    }
  }
  // The table, for the reader: medians per press and client, and each client's press-to-held against the limit's.
  std::fprintf(stderr, "\n%lld ms round trip, idle %lld ms, %d presses each:\n", static_cast<long long>(state.range(0)),
               static_cast<long long>(gap.count()), samples);
  std::fprintf(stderr, "| press | client | press -> held (ms) | x limit | press -> answer (ms) | x limit |\n");
  for (std::size_t i = 0; i < lanes.size(); i += 3) {
    const double limit_held = median(lanes[i + 1].held_ms);
    const double limit_answer = median(lanes[i + 1].answer_ms);
    for (std::size_t j = i; j < i + 3; ++j) {
      const auto& lane = lanes[j];
      const double held = median(lane.held_ms);
      const double answer = median(lane.answer_ms);
      std::fprintf(stderr, "| %s | %s | %.1f | %.2f | %.1f | %.2f |\n", lane.press->name, kind_name(lane.kind), held,
                   held / limit_held, answer, answer / limit_answer);
      state.counters[std::string(lane.press->name) + " " + kind_name(lane.kind) + " held ms"] = held;
    }
  }
  state.counters["connections"] = static_cast<double>(peer.server.connections_accepted());
}
// Arguments: round trip (ms), idle gap (ms), presses per lane.
BENCHMARK(BM_PressOverDelayingLink)
    ->Args({20, 500, 10})
    ->Args({80, 500, 10})
    ->Args({20, 10'000, 6})
    ->Args({80, 10'000, 6})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
