// Websocket throughput over loopback: a plain Beast server pushes 1 KB text messages as fast as it can
// write them, and each benchmark reads them one by one. The plain Beast client reading the same server
// is the limit; the blocking socket and the coroutine client are measured against it.
#include <benchmark/benchmark.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <memory>
#include <string>
#include <thread>

#include "net/websocket/blocking_socket.hpp"
#include "net/websocket/client.hpp"
#include "runtime/runtime.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = beast::websocket;
using tcp = asio::ip::tcp;
using namespace orvane;

const std::string kPayload(1024, 'q');

// Accepts one client, then writes messages until the client goes away.
class PushServer {
 public:
  PushServer() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] {
      try {
        tcp::socket socket = acceptor_.accept();
        socket.set_option(tcp::no_delay(true));
        ws::stream<tcp::socket, false> stream(std::move(socket));
        stream.accept();
        stream.text(true);
        stream.auto_fragment(false);
        beast::error_code ec;
        while (!ec) stream.write(asio::buffer(kPayload), ec);
      } catch (const std::exception&) {
        // The client went away during the handshake; nothing to measure then.
      }
    });
  }
  ~PushServer() { thread_.join(); }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/push"; }
  unsigned short port() const { return port_; }

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_;
  unsigned short port_ = 0;
  std::thread thread_;
};

void finish(benchmark::State& state) {
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kPayload.size()));
}

void BM_PlainBeastClient(benchmark::State& state) {
  PushServer server;
  {
    asio::io_context io;
    ws::stream<tcp::socket, false> stream(io);
    stream.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server.port()));
    stream.handshake("127.0.0.1", "/push");
    beast::flat_buffer buffer;
    for (auto _ : state) {
      stream.read(buffer);
      std::string message = beast::buffers_to_string(buffer.data());
      buffer.consume(buffer.size());
      benchmark::DoNotOptimize(message);
    }
    finish(state);
    beast::get_lowest_layer(stream).close();
  }
}
BENCHMARK(BM_PlainBeastClient)->UseRealTime();

void BM_BlockingSocket(benchmark::State& state) {
  PushServer server;
  {
    auto socket = net::websocket::BlockingSocket::connect({.url = server.url()});
    if (!socket) {
      state.SkipWithError(socket.error().message.c_str());
      return;
    }
    for (auto _ : state) {
      auto r = socket->read(std::chrono::seconds(5));
      if (!std::holds_alternative<net::websocket::Message>(r)) {
        state.SkipWithError("the read did not give a message");
        break;
      }
      benchmark::DoNotOptimize(r);
    }
    finish(state);
  }
}
BENCHMARK(BM_BlockingSocket)->UseRealTime();

void BM_CoroutineClient(benchmark::State& state) {
  PushServer server;
  runtime::Runtime rt;
  auto client = rt.block_on(net::websocket::Client::connect({.url = server.url()}));
  if (!client) {
    state.SkipWithError(client.error().message.c_str());
    return;
  }
  // The reading runs on the runtime's workers; the benchmark thread takes the messages off the channel
  // one by one, as the task that owns the client would.
  for (auto _ : state) {
    auto in = client->incoming().blocking_recv();
    if (!in || !std::holds_alternative<net::websocket::Message>(*in)) {
      state.SkipWithError("the channel did not give a message");
      break;
    }
    benchmark::DoNotOptimize(in);
  }
  finish(state);
}
BENCHMARK(BM_CoroutineClient)->UseRealTime();

}  // namespace

// Release build, this machine (8 cores, shared with other builds), 2 s per benchmark, two runs:
//   plain Beast client      178k-223k messages/s   (the limit)
//   BlockingSocket           96k-109k messages/s   0.45-0.60 of the limit
//   Client (coroutines)      57k-59k messages/s    0.26-0.33 of the limit
// The blocking socket pays an asynchronous read per message run on its private io_context (the price of
// time-outs that leave the read pending); the coroutine client adds the hand-over of each message from
// the runtime's worker to the task through the bounded channel. Both stay far above what one symbol's
// market data or a broker's push channel sends.
