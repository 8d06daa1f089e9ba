/*
 * Runs BlockingSocket against a local server whose side of each conversation is scripted as a
 * session lambda. The test drives the client, then compares what it read with what was sent, or
 * checks what the session recorded. Sessions run beside the test, so their records are read after
 * wait_for_sessions_ended, and flags shared while both run are atomic. A session that returns ends
 * its connection, which is why several finish by waiting for one more client frame.
 */
#include "net/websocket/blocking_socket.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "test_ca_env.hpp"
#include "testkit/eventually.hpp"
#include "testkit/kit/control_character_urls.hpp"
#include "testkit/kit/http_server.hpp"
#include "testkit/kit/ws_server.hpp"

namespace orvane::net::websocket {
namespace {

using namespace std::chrono_literals;
namespace kit = testkit::kit;
using kit::WsFrame;
using runtime::Result;

class BlockingSocketTest : public TestCaEnv {};

BlockingSocket open(const std::string& url, std::vector<Header> headers = {}) {
  auto socket = BlockingSocket::connect({.url = url, .headers = std::move(headers), .connect_timeout = 10s});
  if (!socket) ADD_FAILURE() << socket.error().message;
  return std::move(socket).value();
}

// A failure here does not stop the test: it is recorded, and an empty Message goes back for the
// caller's own comparison.
Message expect_message(BlockingSocket& socket) {
  auto r = socket.read(10s);
  if (auto* m = std::get_if<Message>(&r)) return *m;
  ADD_FAILURE() << "expected a message, got " << r;
  return {};
}

// The client's frames as the server reads them, skipping nothing.
std::optional<WsFrame> frame(kit::WsPeer& peer) { return peer.next_frame(10s); }

TEST_F(BlockingSocketTest, TextAndBinaryRoundTripsOverWssAndWs) {
  // The length is passed because the data starts with a NUL, at which a plain literal would end.
  const std::string binary("\x00\x01\xfe\xff\r\n", 6);
  const std::string big(70'000, 'x');  // a 64-bit length on the wire
  auto echo = [](kit::WsPeer& peer) {
    // The session ends on the client's Close, or when no frame comes within 10 seconds.
    while (auto f = peer.next_frame(10s)) {
      if (f->opcode == WsFrame::Close) return;
      // RFC 6455 requires a client to mask the frames it sends, whether or not TLS is in use.
      EXPECT_TRUE(f->masked);
      // The opcode and the fin flag are echoed too, so a message sent in several frames would come
      // back in the same pieces.
      peer.send_raw(kit::ws_frame_bytes(f->opcode, f->payload, f->fin));
    }
  };
  for (bool secure : {true, false}) {
    SCOPED_TRACE(secure ? "wss" : "ws");
    kit::WsServer server(echo, secure ? std::optional(tls()) : std::nullopt);
    auto socket = open(server.url("/echo"));
    ASSERT_TRUE(socket.send_text("héllo"));
    EXPECT_EQ(expect_message(socket), (Message{FrameKind::Text, "héllo"}));
    ASSERT_TRUE(socket.send_binary(binary));
    EXPECT_EQ(expect_message(socket), (Message{FrameKind::Binary, binary}));
    ASSERT_TRUE(socket.send_text(big));
    EXPECT_EQ(expect_message(socket), (Message{FrameKind::Text, big}));
    ASSERT_TRUE(socket.send_text(""));
    EXPECT_EQ(expect_message(socket), (Message{FrameKind::Text, ""}));
    EXPECT_TRUE(socket.close());
  }
}

// The read that timed out stays pending underneath: the half of the frame that had arrived is kept,
// and the rest completes it.
TEST_F(BlockingSocketTest, HundredTimeOutsThenAMessageThatArrivesWhole) {
  // Holds back the second part of the frame until the client has been through all its timeouts.
  std::atomic<bool> timed_out_enough{false};
  const std::string payload = "first half|second half";
  const std::string bytes = kit::ws_frame_bytes(WsFrame::Text, payload);
  kit::WsServer server(
      [&](kit::WsPeer& peer) {
        // The frame is a 2-byte header and 22 bytes of payload, so the first 12 bytes end right
        // after "first half".
        peer.send_raw(bytes.substr(0, 12));
        ASSERT_TRUE(testkit::eventually([&] { return timed_out_enough.load(); }));
        peer.send_raw(bytes.substr(12));
        peer.send_text("next");
        // Keeps the connection up until the client sends something or leaves; returning at once
        // could end it before both messages are read.
        frame(peer);
      },
      tls());
  auto socket = open(server.url("/"));
  // Each read must time out, since half a frame is no message. If a timeout cancelled the read
  // underneath, the bytes already taken would be lost and the rest could not be parsed.
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(std::holds_alternative<TimedOut>(socket.read(1ms))) << "read " << i;
  }
  EXPECT_TRUE(socket.is_open());
  timed_out_enough = true;
  EXPECT_EQ(expect_message(socket), (Message{FrameKind::Text, payload}));
  EXPECT_EQ(expect_message(socket), (Message{FrameKind::Text, "next"}));
}

TEST_F(BlockingSocketTest, ServerPingIsAnsweredWithTheSamePayload) {
  std::vector<WsFrame> answers;
  kit::WsServer server(
      [&](kit::WsPeer& peer) {
        // The empty payload and the one with a NUL check that the bytes come back by length, not
        // as a C string.
        for (const std::string& payload : std::vector<std::string>{"keep-1", "", std::string("\x00\xff", 2)}) {
          peer.send_ping(payload);
          // Waiting for each answer before the next ping keeps the answers in the order of the
          // payloads.
          auto f = frame(peer);
          if (f) answers.push_back(*f);
        }
        peer.send_text("done");
        frame(peer);
      },
      tls());
  auto socket = open(server.url("/"));
  // The client does nothing but read here. The pongs go out during this call, which returns only
  // the text message.
  EXPECT_EQ(expect_message(socket).data, "done");
  EXPECT_TRUE(socket.close());
  // The session fills answers without a lock, so it must have ended before they are read.
  ASSERT_TRUE(server.wait_for_sessions_ended(1));
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_EQ(answers[0].opcode, WsFrame::Pong);
  EXPECT_EQ(answers[0].payload, "keep-1");
  EXPECT_EQ(answers[1].payload, "");
  EXPECT_EQ(answers[2].payload, std::string("\x00\xff", 2));
}

// A peer is known to be alive only by what it sends: a Pong to our Ping counts, though read() never hands
// it over, and a peer that answers nothing leaves last_received() where it was.
TEST_F(BlockingSocketTest, OurPingGoesOutAndItsPongCountsAsHeardFrom) {
  std::mutex m;
  std::vector<WsFrame> pings;
  std::atomic<bool> answer{true};
  // Used while the session may still be adding to pings, hence the lock. The checks at the end
  // need none, as the session is over by then.
  const auto pings_seen = [&] {
    std::lock_guard lock(m);
    return pings.size();
  };
  kit::WsServer server(
      [&](kit::WsPeer& peer) {
        while (auto f = frame(peer)) {
          if (f->opcode == WsFrame::Close) return;
          if (f->opcode != WsFrame::Ping) continue;
          {
            std::lock_guard lock(m);
            pings.push_back(*f);
          }
          if (answer) peer.send_pong(f->payload);
        }
      },
      tls());
  auto socket = open(server.url("/"));
  // The handshake already counts as hearing from the peer, so the time is set before any frame
  // arrives.
  const auto opened = socket.last_received();
  EXPECT_NE(opened, std::chrono::steady_clock::time_point{});

  ASSERT_TRUE(socket.send_ping("live-1"));
  // Each try reads for 20 ms, which gives the Pong time to come in, and then looks at whether the
  // time has moved.
  ASSERT_TRUE(testkit::eventually([&] {
    EXPECT_TRUE(std::holds_alternative<TimedOut>(socket.read(20ms)));  // a Pong is no message
    return socket.last_received() > opened;
  }));

  // The first Pong is already in by now, so nothing is left on its way that could move the time
  // after heard is taken.
  answer = false;
  const auto heard = socket.last_received();
  ASSERT_TRUE(socket.send_ping());
  // Once the server has the second ping, five reads of 20 ms leave about 100 ms in which a Pong
  // would have shown up.
  ASSERT_TRUE(testkit::eventually([&] { return pings_seen() == 2; }));
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(std::holds_alternative<TimedOut>(socket.read(20ms)));
  EXPECT_EQ(socket.last_received(), heard);
  // A control frame carries at most 125 bytes of payload, so 126 is refused. The count of two
  // pings below shows that it never reached the server.
  EXPECT_FALSE(socket.send_ping(std::string(126, 'p')));

  EXPECT_TRUE(socket.close());
  ASSERT_TRUE(server.wait_for_sessions_ended(1));
  ASSERT_EQ(pings.size(), 2u);
  EXPECT_TRUE(pings[0].masked);
  EXPECT_EQ(pings[0].payload, "live-1");
  EXPECT_EQ(pings[1].payload, "");
}

TEST_F(BlockingSocketTest, ServerCloseWithAndWithoutACode) {
  struct Case {
    const char* name;
    std::optional<std::uint16_t> code;
    std::string reason;
  };
  // A Close without a code has an empty payload. It must read as nullopt, not as some default
  // code.
  const Case cases[] = {{"with a code and reason", 4001, "session expired"},
                        {"with a code", 1000, ""},
                        {"without a code", std::nullopt, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<WsFrame> reply;
    kit::WsServer server(
        [&](kit::WsPeer& peer) {
          peer.send_close(c.code, c.reason);
          // Catches the client's half of the closing handshake, which it sends although the test
          // only calls read().
          reply = frame(peer);
        },
        tls());
    auto socket = open(server.url("/"));
    const ReadResult r = socket.read(10s);
    ASSERT_TRUE(std::holds_alternative<Closed>(r)) << r;
    EXPECT_EQ(std::get<Closed>(r), (Closed{c.code, c.reason}));
    EXPECT_FALSE(socket.is_open());
    // The end stays: reading again gives it again instead of blocking.
    EXPECT_EQ(std::get<Closed>(socket.read(10s)), (Closed{c.code, c.reason}));
    ASSERT_TRUE(server.wait_for_sessions_ended(1));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->opcode, WsFrame::Close);
  }
}

TEST_F(BlockingSocketTest, ClientCloseWithAndWithoutACode) {
  std::vector<WsFrame> closes;
  kit::WsServer server(
      [&](kit::WsPeer& peer) {
        auto f = frame(peer);
        if (!f) return;
        closes.push_back(*f);
        // Sends back the code it was given, or none, which completes the handshake that close() is
        // waiting for.
        peer.send_close(f->close_code());
      },
      tls());
  {
    auto socket = open(server.url("/"));
    auto closed = socket.close();
    EXPECT_TRUE(closed) << closed.error().message;
    EXPECT_FALSE(socket.is_open());
    EXPECT_FALSE(socket.send_text("after close"));
  }
  {
    // The first close() has finished before this socket opens, so closes[0] is the one without a
    // code and closes[1] the one with 4000.
    auto socket = open(server.url("/"));
    EXPECT_TRUE(socket.close(4000, "bye"));
  }
  ASSERT_TRUE(server.wait_for_sessions_ended(2));
  ASSERT_EQ(closes.size(), 2u);
  EXPECT_EQ(closes[0].opcode, WsFrame::Close);
  EXPECT_EQ(closes[0].payload, "");  // no status code at all
  EXPECT_EQ(closes[1].close_code(), 4000);
  // The first two bytes of a Close payload are the code, so the reason starts at the third.
  EXPECT_EQ(closes[1].payload.substr(2), "bye");
}

TEST_F(BlockingSocketTest, BrokenConnectionsReadAsErrorsNotHangs) {
  struct Case {
    const char* name;
    std::function<void(kit::WsPeer&)> session;
  };
  // With 100 bytes of payload the header is 2 bytes, so the 30 bytes sent below hold 28 of payload
  // and leave 72 missing.
  const std::string frame_bytes = kit::ws_frame_bytes(WsFrame::Binary, std::string(100, 'b'));
  // Two of the sessions cut the connection inside a frame, and two break the protocol: a server
  // must not mask its frames, and a text message must be valid UTF-8.
  const Case cases[] = {
      {"reset in the middle of a frame",
       [&](kit::WsPeer& peer) {
         peer.send_raw(frame_bytes.substr(0, 30));
         // Gives the partial frame time to arrive, since a reset can discard data still on its
         // way.
         peer.sleep_for(50ms);
         peer.reset();
       }},
      {"orderly TCP end in the middle of a frame", [&](kit::WsPeer& peer) { peer.send_raw(frame_bytes.substr(0, 30)); }},
      {"a masked frame from the server", [](kit::WsPeer& peer) { peer.send_raw("\x81\x82\x01\x02\x03\x04" "ab"); }},
      {"invalid UTF-8 in a text message", [](kit::WsPeer& peer) {
         // The byte c3 opens a two-byte sequence, but 28 is no continuation byte.
         peer.send_text("ok\xc3\x28");
         frame(peer);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kit::WsServer server(c.session, tls());
    auto socket = open(server.url("/"));
    const ReadResult r = socket.read(10s);
    // No Close frame came from the peer, so the end must be an Error and not Closed.
    ASSERT_TRUE(std::holds_alternative<Error>(r)) << r;
    EXPECT_NE(std::get<Error>(r).message, "");
    EXPECT_FALSE(socket.is_open());
    EXPECT_FALSE(socket.send_text("x"));
  }
}

// A peer that stops reading fills the socket buffers; the send gives up at its limit instead of
// blocking the thread for good, and the connection is dropped.
TEST_F(BlockingSocketTest, SendToAPeerThatNeverReadsEndsAtTheTimeLimit) {
  kit::WsServer server([](kit::WsPeer& peer) { peer.sleep_for(60s); }, tls());
  auto socket = BlockingSocket::connect({.url = server.url("/"), .connect_timeout = 10s, .send_timeout = 300ms});
  ASSERT_TRUE(socket) << socket.error().message;
  const std::string chunk(8 * 1024 * 1024, 'x');
  // Starts out as a success, which lets the loop below run its first pass.
  Result<void, Error> sent;
  // Up to 16 chunks of 8 MiB, 128 MiB in all, far more than socket buffers normally take. The loop
  // stops at the first send that fails.
  for (int i = 0; i < 16 && sent; ++i) sent = socket->send_binary(chunk);
  ASSERT_FALSE(sent);
  EXPECT_NE(sent.error().message.find("took longer"), std::string::npos) << sent.error().message;
  EXPECT_FALSE(socket->is_open());
  // The dropped connection must show up in read() as well, as an error rather than a 10-second
  // wait.
  EXPECT_TRUE(std::holds_alternative<Error>(socket->read(10s)));
}

TEST_F(BlockingSocketTest, HandshakeCarriesExactlyTheCallersHeaders) {
  kit::WsServer server([](kit::WsPeer& peer) { frame(peer); }, tls());
  const std::string cookie = "JSESSIONID=abc; DXTFID=x";
  auto socket = open(server.url("/client/connector?X-Atmosphere-tracking-id=0&Content-Type=text%2Fx-gwt-rpc%3B+charset%3DUTF-8"),
                     {{"Cookie", cookie}, {"Origin", "https://trade.example.com"}});
  // The client can be connected before the server's record is looked at, so wait for it before
  // taking the first entry.
  ASSERT_TRUE(server.wait_for_handshakes(1));
  const auto seen = server.handshakes().at(0);
  EXPECT_EQ(seen.method, "GET");
  EXPECT_EQ(seen.target, "/client/connector?X-Atmosphere-tracking-id=0&Content-Type=text%2Fx-gwt-rpc%3B+charset%3DUTF-8");
  // The whole list is compared, in order, so a header added by the library, such as User-Agent,
  // would fail the test.
  const std::vector<std::string> names = {"Host", "Upgrade", "Connection", "Sec-WebSocket-Key", "Sec-WebSocket-Version",
                                          "Cookie", "Origin"};
  EXPECT_EQ(seen.header_names(), names) << seen.head;
  EXPECT_EQ(seen.header("Host"), "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(seen.header("Cookie"), cookie);
  EXPECT_EQ(seen.header("Origin"), "https://trade.example.com");
  EXPECT_EQ(seen.header("Sec-WebSocket-Version"), "13");
  // Base64 turns every 3 bytes, or the rest of them, into 4 characters: 16 bytes make 6 groups, so
  // 24.
  EXPECT_EQ(seen.header("Sec-WebSocket-Key")->size(), 24u);  // 16 bytes in base64
}

TEST_F(BlockingSocketTest, HandshakeHostAndEmptyValuesAsGiven) {
  kit::WsServer server([](kit::WsPeer& peer) { frame(peer); });
  auto socket = open(server.url("/"), {{"Host", "trade.example.com"}, {"Cookie", ""}});
  ASSERT_TRUE(server.wait_for_handshakes(1));
  const auto seen = server.handshakes().at(0);
  // The caller's Host replaces the one made from the URL. Sending both would make the request
  // invalid.
  EXPECT_EQ(seen.count("Host"), 1u);
  EXPECT_EQ(seen.header("Host"), "trade.example.com");
  // An empty value is still sent as a header, not taken as a wish to leave it out.
  EXPECT_EQ(seen.header("Cookie"), "");
}

// A cookie comes from the server: with a line break in it, the handshake would carry a header of the
// server's choosing.
TEST_F(BlockingSocketTest, AHandshakeHeaderThatWouldSplitIntoLinesIsNeverSent) {
  kit::WsServer server([](kit::WsPeer& peer) { frame(peer); }, tls());
  struct Case {
    const char* name;
    Header header;
    const char* error;
  };
  // The NUL case passes its length, 11, because the literal would otherwise end at the NUL. Where
  // the name itself is bad, the expected error does not quote it.
  const Case cases[] = {
      {"CR LF in a value", {"Cookie", "SID=a\r\nX-Injected: yes"}, "the handshake header Cookie holds"},
      {"bare CR in a value", {"Cookie", "SID=a\rX-Injected: yes"}, "the handshake header Cookie holds"},
      {"NUL in a value", {"Origin", std::string("https://a\0b", 11)}, "the handshake header Origin holds"},
      {"LF in a name", {"X-A\nX-Injected", "yes"}, "the handshake header name holds"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto socket = BlockingSocket::connect({.url = server.url("/"), .headers = {c.header}, .connect_timeout = 10s});
    ASSERT_FALSE(socket);
    EXPECT_EQ(socket.error().message, std::string(c.error) + " a line break or NUL character");
  }
  // Not even a TCP connection was made: the headers are checked before anything is opened.
  EXPECT_EQ(server.connections_accepted(), 0u);
}

// Path and query go into the handshake's request line as written, the host into its Host header: a line
// break would add a header of the URL's choosing, with the key after it.
TEST_F(BlockingSocketTest, AUrlHoldingAControlCharacterIsNeverSent) {
  for (const bool secure : {false, true}) {
    kit::WsServer server([](kit::WsPeer& peer) { frame(peer); }, secure ? std::optional(tls()) : std::nullopt);
    // The URLs are built with this server's port, so one that got through would show up in its
    // connection count.
    for (const auto& c : kit::control_character_urls(secure ? "wss" : "ws", server.port())) {
      SCOPED_TRACE(std::string(secure ? "wss, " : "ws, ") + c.name);
      auto socket = BlockingSocket::connect({.url = c.url, .connect_timeout = 10s});
      ASSERT_FALSE(socket);
      EXPECT_EQ(socket.error().message, "invalid websocket URL: it holds " + c.told);
    }
    EXPECT_EQ(server.connections_accepted(), 0u);
  }
}

TEST_F(BlockingSocketTest, ConnectFailuresAreErrorsWithTheirReason) {
  auto other_ca = testkit::TestCa::generate("another CA").value();
  // Signed by the CA that the client trusts in that case, so only the name can be at fault.
  auto wrong_name = ca_->issue({"elsewhere.test"}, {}, "wrong-name").value();
  // Answers the upgrade request with 403 instead of accepting it.
  kit::WsServer refusing([](kit::WsPeer&) {}, tls(), [](const kit::RecordedRequest&) {
    return std::optional(kit::Reply::text(403, "no"));
  });
  struct Case {
    const char* name;
    std::optional<std::string> cert_file;  // nullopt: the system store
    std::optional<kit::ServerTls> server_tls;
    std::string url_path;
    std::string expected_in_error;  // empty: the connection succeeds
  };
  const Case cases[] = {
      {"the test CA named by SSL_CERT_FILE", ca_->ca_cert_path().string(), tls(), "/", ""},
      {"the system store does not know the test CA", std::nullopt, tls(), "/", "certificate verify failed"},
      {"a CA that did not sign the certificate", other_ca.ca_cert_path().string(), tls(), "/",
       "certificate verify failed"},
      {"a certificate for another name", ca_->ca_cert_path().string(), kit::ServerTls::from(wrong_name), "/",
       "mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew in each pass, so one case's SSL_CERT_FILE does not carry over to the next.
    testkit::ScopedEnv env;
    c.cert_file ? env.set("SSL_CERT_FILE", *c.cert_file) : env.unset("SSL_CERT_FILE");
    kit::WsServer server([](kit::WsPeer& peer) { peer.next_frame(10s); }, c.server_tls);
    auto socket = BlockingSocket::connect({.url = server.url(c.url_path), .connect_timeout = 10s});
    if (c.expected_in_error.empty()) {
      EXPECT_TRUE(socket) << socket.error().message;
      continue;
    }
    ASSERT_FALSE(socket);
    EXPECT_NE(socket.error().message.find(c.expected_in_error), std::string::npos) << socket.error().message;
    // Certificate checks come before the HTTP request, so a server that fails them never sees the
    // path or the headers.
    EXPECT_TRUE(server.handshakes().empty());
  }

  auto declined = BlockingSocket::connect({.url = refusing.url("/"), .connect_timeout = 10s});
  ASSERT_FALSE(declined);
  EXPECT_NE(declined.error().message.find("403"), std::string::npos) << declined.error().message;

  // These headers belong to the handshake itself, so a caller may not set them. The lower-case
  // "upgrade" shows that case is ignored, and the error names the header as the caller wrote it.
  for (std::string name : {"Sec-WebSocket-Extensions", "upgrade"}) {
    auto own = BlockingSocket::connect({.url = refusing.url("/"), .headers = {{name, "x"}}});
    ASSERT_FALSE(own);
    EXPECT_NE(own.error().message.find(name), std::string::npos) << own.error().message;
  }
}

TEST_F(BlockingSocketTest, ServerThatNeverAnswersTheHandshakeEndsAtTheTimeLimit) {
  // An HTTPS server that takes the request and never replies, so TLS succeeds and the wait is for
  // the upgrade response.
  kit::HttpServer silent([](const kit::RecordedRequest&) { return kit::Reply::hang(); }, tls());
  std::string url = silent.url("/");
  url.replace(0, std::string("https").size(), "wss");
  auto socket = BlockingSocket::connect({.url = url, .connect_timeout = 300ms});
  ASSERT_FALSE(socket);
  EXPECT_NE(socket.error().message.find("timed out"), std::string::npos) << socket.error().message;
}

}  // namespace
}  // namespace orvane::net::websocket
