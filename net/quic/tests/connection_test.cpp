/*
 * Runs real QUIC clients and servers against each other over loopback. The fixture sets up a test
 * CA that the client trusts; listen starts a server on a free port, and handshake reports how a
 * client fares against it. The tests cover stream and datagram exchange, refused handshakes, the
 * close reason a client sees and the release of client sockets. Where the server has to act, it
 * runs as a spawned coroutine while block_on drives the client.
 */
#include "net/quic/connection.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>
#include <filesystem>
#include <string>
#include <vector>

#include "runtime/runtime.hpp"
#include "runtime/select.hpp"
#include "testkit/eventually.hpp"
#include "testkit/quic/fake_market_data_service.hpp"
#include "testkit/scoped_env.hpp"
#include "testkit/test_ca.hpp"

namespace orvane::net::quic {
namespace {

using boost::asio::ip::make_address;
using boost::asio::ip::udp;
using runtime::Task;

std::string text_of(const Bytes& b) {
  return std::string(b.begin(), b.end());
}
std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A server on loopback with the test CA's certificate, and the client trusting that CA only.
class QuicLoopback : public testing::Test {
 protected:
  void SetUp() override {
    auto ca = testkit::trusted_test_ca(env_);
    ASSERT_TRUE(ca) << ca.error();
    ca_.emplace(std::move(*ca));
  }

  // Port 0 lets the kernel choose a free port, which callers read through local_endpoint. Without
  // `cert` the CA's own server certificate is used. A failed listen is recorded as a test failure
  // and gives an empty Server.
  Server listen(const std::string& address, std::vector<std::string> alpn = {"test-alpn"},
                const testkit::IssuedCert* cert = nullptr) {
    const auto& c = cert ? *cert : ca_->server();
    auto s = Server::listen(rt_.executor(), udp::endpoint(make_address(address), 0),
                            ServerOptions{std::move(alpn), c.cert_path.string(), c.key_path.string()});
    EXPECT_TRUE(s) << s.error();
    return s ? std::move(*s) : Server{};
  }

  // The client's handshake outcome against `server` under `name`.
  Result<void> handshake(Server& server, const std::string& name, const std::string& alpn = "test-alpn") {
    // The lambda captures nothing and takes its state by value, so the coroutine frame holds its
    // own copies. The client connection lives in that frame too, so it is let go once the outcome
    // is known.
    return rt_.block_on([](udp::endpoint to, ClientOptions o, boost::asio::any_io_executor ex) -> Task<Result<void>> {
      auto c = Connection::connect(ex, to, o);
      if (!c) co_return runtime::unexpected(c.error());
      co_return co_await c->handshake();
    }(server.local_endpoint(), ClientOptions{alpn, name}, rt_.executor()));
  }

  testkit::ScopedEnv env_;
  std::optional<testkit::TestCa> ca_;
  // Declared last and so destroyed first, while the CA and the environment settings still exist.
  runtime::Runtime rt_;
};

// The server side of the exchange tests: echoes the first bidi stream back with a prefix, answers with
// a uni stream holding the same bytes, and returns every datagram it gets.
Task<void> echo_server(Server& server) {
  auto conn = co_await server.accept();
  if (!conn) co_return;
  auto stream = co_await conn->accept_bidi_stream();
  if (!stream) co_return;
  std::vector<std::uint8_t> all;
  std::array<std::uint8_t, 4096> buf;
  // Everything is read up to the client's end of stream (a read of 0) before any answer goes out,
  // so the client can write its whole payload before it starts to read.
  for (;;) {
    auto n = co_await stream->read_some(buf);
    if (!n || *n == 0) break;
    all.insert(all.end(), buf.begin(), buf.begin() + *n);
  }
  (void)co_await stream->write("echo:");
  (void)co_await stream->write(std::span<const std::uint8_t>(all));
  (void)stream->finish();
  auto uni = co_await conn->open_uni_stream();
  if (uni) {
    (void)co_await uni->write(std::span<const std::uint8_t>(all));
    (void)uni->finish();
  }
  // This loop ends when recv_datagram fails, as it does once the client closes the connection.
  for (;;) {
    auto d = co_await conn->recv_datagram();
    if (!d) break;
    (void)conn->send_datagram(*d);
  }
}

// A read of 0 bytes is the peer's finish and returns the text gathered so far; an error discards
// that text and returns the error alone.
Task<Result<std::string>> read_all(Stream& s) {
  std::string out;
  std::array<std::uint8_t, 65536> buf;
  for (;;) {
    auto n = co_await s.read_some(buf);
    if (!n) co_return runtime::unexpected(n.error());
    if (*n == 0) co_return out;
    out.append(reinterpret_cast<char*>(buf.data()), *n);
  }
}

TEST_F(QuicLoopback, StreamsBothWaysWithHalfCloseAndDatagrams) {
  // The IPv6 round needs a certificate that lists ::1, because the client verifies the address it
  // is given as the server name.
  auto v6_cert = ca_->issue({}, {"::1"}, "v6");
  ASSERT_TRUE(v6_cert) << v6_cert.error();
  for (const char* address : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(address);
    auto server = listen(address, {"test-alpn"}, std::string(address) == "::1" ? &*v6_cert : nullptr);
    auto served = rt_.spawn(echo_server(server));
    // Larger than the stream window, so the transfer depends on credit coming back as the peer reads.
    std::string big(3'000'000, 'x');
    // Letters placed every 997 bytes make lost or reordered pieces show: offset 0 gets 'a', 997
    // gets 'j' (997 % 26 is 9) and 1994 gets 's'.
    for (std::size_t i = 0; i < big.size(); i += 997) big[i] = static_cast<char>('a' + i % 26);

    auto outcome = rt_.block_on([](Server& srv, std::string payload, std::string name,
                                   boost::asio::any_io_executor ex) -> Task<std::vector<std::string>> {
      std::vector<std::string> got;
      auto c = Connection::connect(ex, srv.local_endpoint(), ClientOptions{"test-alpn", name});
      if (!c) co_return std::vector<std::string>{"connect: " + c.error()};
      if (auto h = co_await c->handshake(); !h) co_return std::vector<std::string>{"handshake: " + h.error()};
      auto s = co_await c->open_bidi_stream();
      if (!s) co_return std::vector<std::string>{"open: " + s.error()};
      // The whole payload is written and this direction finished before reading starts; the other
      // direction stays open for the echo.
      if (auto w = co_await s->write(payload); !w) co_return std::vector<std::string>{"write: " + w.error()};
      (void)s->finish();
      auto back = co_await read_all(*s);
      got.push_back(back ? *back : "read: " + back.error());
      auto uni = co_await c->accept_uni_stream();
      if (!uni) co_return std::vector<std::string>{"uni: " + uni.error()};
      auto uni_text = co_await read_all(*uni);
      got.push_back(uni_text ? *uni_text : "uni: " + uni_text.error());
      (void)c->send_datagram(bytes_of("ping"));
      auto d = co_await c->recv_datagram();
      got.push_back(d ? text_of(*d) : "datagram: " + d.error());
      // One byte over the limit must be refused by the send call itself.
      got.push_back(c->send_datagram(std::vector<std::uint8_t>(kMaxDatagramPayload + 1)) ? "sent" : "refused");
      c->close(0, "shutdown");
      co_return got;
    }(server, big, address, rt_.executor()));

    // A full run gives four entries, while an early failure returns one that holds its message, so
    // front() tells what went wrong.
    ASSERT_EQ(outcome.size(), 4u) << outcome.front();
    // The extra 5 bytes are the "echo:" prefix.
    EXPECT_EQ(outcome[0].size(), big.size() + 5);
    // Compared inside EXPECT_TRUE, so a mismatch doesn't print two strings of 3 MB.
    EXPECT_TRUE(outcome[0] == "echo:" + big);
    EXPECT_TRUE(outcome[1] == big);
    EXPECT_EQ(outcome[2], "ping");
    EXPECT_EQ(outcome[3], "refused");
    server.close();
  }
}

TEST_F(QuicLoopback, RefusesWrongTrustWrongNameAndWrongProtocol) {
  auto other_ca = testkit::TestCa::generate("another CA");
  ASSERT_TRUE(other_ca) << other_ca.error();
  // Issued by the trusted CA, so the name is the only thing wrong with it; the stranger's
  // certificate below comes from a CA the client doesn't trust.
  auto wrong_name = ca_->issue({"elsewhere.test"}, {}, "wrong-name");
  ASSERT_TRUE(wrong_name) << wrong_name.error();

  auto good = listen("127.0.0.1");
  auto misnamed = listen("127.0.0.1", {"test-alpn"}, &*wrong_name);
  auto stranger = listen("127.0.0.1", {"test-alpn"}, &other_ca->server());

  // The matching case must succeed first, or the refusals below would prove nothing.
  EXPECT_TRUE(handshake(good, "127.0.0.1"));
  const auto bad_ip = handshake(misnamed, "127.0.0.1");
  ASSERT_FALSE(bad_ip);
  EXPECT_NE(bad_ip.error().find("certificate"), std::string::npos) << bad_ip.error();
  const auto untrusted = handshake(stranger, "127.0.0.1");
  ASSERT_FALSE(untrusted);
  EXPECT_NE(untrusted.error().find("certificate"), std::string::npos) << untrusted.error();
  // The test certificate names localhost and 127.0.0.1, nothing else.
  EXPECT_FALSE(handshake(good, "localhost.invalid"));
  const auto alpn = handshake(good, "127.0.0.1", "other-alpn");
  ASSERT_FALSE(alpn);
  // 120 is the TLS alert no_application_protocol, sent when the two sides have no ALPN name in
  // common.
  EXPECT_NE(alpn.error().find("120"), std::string::npos) << alpn.error();
}

TEST_F(QuicLoopback, PeerCloseCodeAndReasonReachEveryWait) {
  auto server = listen("127.0.0.1");
  auto served = rt_.spawn([](Server& srv) -> Task<void> {
    auto conn = co_await srv.accept();
    if (!conn) co_return;
    // Waiting for the client's stream puts the close after the client has finished its handshake
    // and begun to use the connection.
    auto s = co_await conn->accept_bidi_stream();
    conn->close(0, "shutdown");
  }(server));
  const auto reason = rt_.block_on([](Server& srv, boost::asio::any_io_executor ex) -> Task<std::string> {
    auto c = Connection::connect(ex, srv.local_endpoint(), ClientOptions{"test-alpn", "127.0.0.1"});
    if (!c || !co_await c->handshake()) co_return "no connection";
    auto s = co_await c->open_bidi_stream();
    (void)co_await s->write("hello");
    auto ev = co_await runtime::select_biased(datagram(*c), uni_stream(*c));
    // Only a datagram wait that ended in an error gives the close reason; any other outcome gives
    // a text that fails the comparison below.
    co_return ev.index() == 0 && !std::get<0>(ev) ? std::get<0>(ev).error() : "a frame arrived";
  }(server, rt_.executor()));
  EXPECT_EQ(reason, "connection closed by peer (application error 0: shutdown)");
}

// The count includes the descriptor that the directory iterator itself holds open. It is there on
// each call, so it cancels out when two counts are compared.
std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

TEST_F(QuicLoopback, EndedClientsLetGoOfTheirSockets) {
  auto server = listen("127.0.0.1");
  ASSERT_TRUE(handshake(server, "127.0.0.1"));  // the first one sets up what stays (GnuTLS, the runtime)
  // Taken with the server already listening, so its socket is part of the baseline.
  const std::size_t before = open_descriptors();
  // Ten clients in all, five that succeed and five refused for their name, so a socket leaked on
  // either path would leave the count at least 5 too high.
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(handshake(server, "127.0.0.1"));
    ASSERT_FALSE(handshake(server, "elsewhere.test"));
  }
  // Polled, since a client's socket may be released a little after its handshake call returns.
  EXPECT_TRUE(testkit::eventually([&] { return open_descriptors() <= before; }))
      << open_descriptors() << " > " << before;
}

}  // namespace
}  // namespace orvane::net::quic
