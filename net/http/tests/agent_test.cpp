#include "net/http/agent.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "testkit/inherited_descriptors.hpp"
#include "testkit/kit/control_character_urls.hpp"
#include "testkit/kit/http_server.hpp"
#include "testkit/scoped_env.hpp"
#include "testkit/test_ca.hpp"

namespace orvane::net::http {
namespace {

using namespace std::chrono_literals;
namespace kit = testkit::kit;

const char* const kAgentName = "orvane-test-agent/1.0";

class AgentTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ca_ = new testkit::TestCa(testkit::TestCa::generate().value()); }
  static void TearDownTestSuite() {
    delete ca_;
    ca_ = nullptr;
  }
  void SetUp() override {
    env_.set("SSL_CERT_FILE", ca_->ca_cert_path().string());
    env_.unset("SSL_CERT_DIR");
  }
  static kit::ServerTls tls() { return kit::ServerTls::from(ca_->server()); }
  static Agent agent(std::chrono::milliseconds timeout = 10s) {
    return Agent(AgentOptions{.timeout = timeout, .connect_timeout = 10s, .max_redirects = 5, .user_agent = kAgentName});
  }

  static testkit::TestCa* ca_;
  testkit::ScopedEnv env_;
};
testkit::TestCa* AgentTest::ca_ = nullptr;

std::vector<kit::Header> as_kit(const std::vector<Header>& headers) {
  std::vector<kit::Header> out;
  for (const auto& h : headers) out.push_back({h.name, h.value});
  return out;
}

// Everything but what HTTP itself needs must be exactly the caller's list, in its order, with its
// spelling; empty values included, and nothing libcurl would add on its own (Accept, Content-Type,
// Expect, Accept-Encoding).
TEST_F(AgentTest, SendsExactlyTheCallersHeadersInOrder) {
  kit::HttpServer server([](const kit::RecordedRequest&) { return kit::Reply::text(200, "ok"); }, tls());
  const std::vector<Header> browser = {
      {"Content-Type", "application/json; charset=UTF-8"},
      {"Accept-Language", "en-US,en;q=0.9"},
      {"Accept-Encoding", "gzip, deflate, br, zstd"},
      {"X-CSRF-Token", ""},
      {"sec-ch-ua", R"("Not(A:Brand";v="99", "Chromium";v="133")"},
      {"Cookie", ""},
  };
  const std::vector<Header> sparse = {{"X-Requested-With", "XMLHttpRequest"}, {"Cookie", "a=1; b=2"}};
  struct Case {
    const char* name;
    Method method;
    std::vector<Header> headers;
    std::string body;
    std::string wire_method;
    bool has_length;
  };
  const Case cases[] = {
      {"GET, no body", Method::Get, sparse, "", "GET", false},
      {"POST with a body", Method::Post, browser, R"({"a":1})", "POST", true},
      {"POST without a body", Method::Post, sparse, "", "POST", true},
      {"PUT with a body", Method::Put, browser, "{}", "PUT", true},
      {"DELETE, no body", Method::Delete, sparse, "", "DELETE", false},
  };
  auto a = agent();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = server.requests().size();
    auto answer = a.send({c.method, server.url("/api/x?y=1"), c.headers, c.body});
    ASSERT_TRUE(answer) << answer.error().message;
    ASSERT_EQ(server.requests().size(), before + 1);
    const auto seen = server.requests().back();
    EXPECT_EQ(seen.method, c.wire_method);
    EXPECT_EQ(seen.target, "/api/x?y=1");
    EXPECT_EQ(seen.body, c.body);

    std::vector<kit::Header> expected = {{"Host", "127.0.0.1:" + std::to_string(server.port())},
                                         {"User-Agent", kAgentName}};
    for (const auto& h : as_kit(c.headers)) expected.push_back(h);
    if (c.has_length) expected.push_back({"Content-Length", std::to_string(c.body.size())});
    EXPECT_EQ(seen.headers, expected) << seen.head;
  }
}

TEST_F(AgentTest, BodyGoesOutAsExactBytes) {
  kit::HttpServer server([](const kit::RecordedRequest&) { return kit::Reply::text(200, ""); }, tls());
  const std::string body("\0a\r\n\r\nb\xff\x80 \"x\"", 13);
  auto answer = agent().send({Method::Post, server.url("/"), {{"Content-Type", "application/octet-stream"}}, body});
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(server.requests().at(0).body, body);
}

// A header value from a server (a scraped token, a cookie) must stay one header: with a line break in it,
// libcurl would put what follows on a line of its own, a header the server never sent us.
TEST_F(AgentTest, AHeaderThatWouldSplitIntoLinesIsNeverSent) {
  kit::HttpServer server([](const kit::RecordedRequest&) { return kit::Reply::text(200, "ok"); }, tls());
  struct Case {
    const char* name;
    Header header;
    const char* told;
  };
  const Case cases[] = {
      {"CR LF in a value", {"X-CSRF-Token", "tok\r\nX-Injected: yes"}, "the value of header X-CSRF-Token"},
      {"bare CR in a value", {"Cookie", "SID=a\rX-Injected: yes"}, "the value of header Cookie"},
      {"bare LF in a value", {"Cookie", "SID=a\nX-Injected: yes"}, "the value of header Cookie"},
      {"NUL in a value", {"Cookie", std::string("SID=a\0b", 7)}, "the value of header Cookie"},
      {"LF in a name", {"X-A\nX-Injected", "yes"}, "a header name"},
  };
  auto a = agent();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const Method method : {Method::Get, Method::Post}) {
      auto answer = a.send({method, server.url("/"), {{"Accept", "*/*"}, c.header}, ""});
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error().kind, TransportError::Kind::Refused);
      EXPECT_EQ(answer.error().message,
                std::string("request not sent: ") + c.told + " holds a line break or NUL character");
      // What the value holds is never repeated: it may be a login.
      EXPECT_EQ(answer.error().message.find("Injected"), std::string::npos);
    }
  }
  EXPECT_TRUE(server.requests().empty());

  // Blanks and tabs inside a value are ordinary header text.
  auto fine = a.send({Method::Get, server.url("/"), {{"Cookie", "a=1; b=\t2"}}, ""});
  ASSERT_TRUE(fine) << fine.error().message;
  EXPECT_EQ(server.requests().size(), 1u);
}

// libcurl sends the path and query as given, and takes the URL as a C string: a line break would start a
// header of its own (with the key after it), a NUL would send the URL cut short.
TEST_F(AgentTest, AUrlHoldingAControlCharacterIsNeverSent) {
  auto a = agent();
  for (const bool secure : {false, true}) {
    kit::HttpServer server([](const kit::RecordedRequest&) { return kit::Reply::text(200, "ok"); },
                           secure ? std::optional(tls()) : std::nullopt);
    for (const auto& c : kit::control_character_urls(secure ? "https" : "http", server.port())) {
      SCOPED_TRACE(std::string(secure ? "https, " : "http, ") + c.name);
      auto answer = a.send({Method::Get, c.url, {}, ""});
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error().kind, TransportError::Kind::Refused);
      EXPECT_EQ(answer.error().message, "request not sent: the URL holds " + c.told);
    }
    EXPECT_EQ(server.connections_accepted(), 0u);
    // The same URL without the character goes out.
    auto fine = a.send({Method::Get, server.url("/api/ws/l2?api_key=k"), {}, ""});
    ASSERT_TRUE(fine) << fine.error().message;
    EXPECT_EQ(server.requests().at(0).target, "/api/ws/l2?api_key=k");
  }
}

// The agent keeps its connections for the next call; a process started meanwhile (the web view starts its own
// at any time) would hold the broker's connection open for its whole life.
TEST_F(AgentTest, AKeptConnectionIsNotInheritedByAChildProcess) {
  kit::HttpServer server([](const kit::RecordedRequest&) { return kit::Reply::text(200, "ok"); }, tls());
  const auto harness = testkit::inherited_descriptors();
  auto a = agent();
  auto answer = a.send({Method::Get, server.url("/"), {}, ""});
  ASSERT_TRUE(answer) << answer.error().message;
  for (const auto& held : testkit::inherited_descriptors()) EXPECT_TRUE(harness.count(held)) << "inherited: " << held;
  // It was kept: the next call goes over it.
  ASSERT_TRUE(a.send({Method::Get, server.url("/"), {}, ""}));
  EXPECT_EQ(server.connections_accepted(), 1u);
}

TEST_F(AgentTest, CompressedAnswersArriveDecoded) {
  const std::string text = R"({"quotes":[)" + std::string(2000, 'q') + "]} é ü";
  struct Case {
    kit::ContentEncoding encoding;
    bool advertised;
  };
  const Case cases[] = {{kit::ContentEncoding::Gzip, true},
                        {kit::ContentEncoding::Brotli, true},
                        {kit::ContentEncoding::Deflate, true},
                        // A server that compresses although nothing was advertised is still read.
                        {kit::ContentEncoding::Gzip, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(kit::content_encoding_token(c.encoding)) + (c.advertised ? "" : ", not advertised"));
    kit::HttpServer server([&](const kit::RecordedRequest&) { return kit::Reply::text(200, text).encoded(c.encoding); },
                           tls());
    std::vector<Header> headers;
    if (c.advertised) headers.push_back({"Accept-Encoding", "gzip, deflate, br, zstd"});
    auto answer = agent().send({Method::Get, server.url("/"), headers, ""});
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(answer->body, text);
    EXPECT_EQ(answer->header("content-encoding"), kit::content_encoding_token(c.encoding));
  }
}

TEST_F(AgentTest, AnswerKeepsEverySetCookieInOrder) {
  kit::HttpServer server(
      [](const kit::RecordedRequest&) {
        return kit::Reply::text(401, "denied")
            .set_cookie("SID=abc; Path=/; HttpOnly")
            .header("X-Other", "1")
            .header("set-cookie", "SID=def")
            .set_cookie("CSRF=; Max-Age=0");
      },
      tls());
  auto answer = agent().send({Method::Get, server.url("/login"), {}, ""});
  ASSERT_TRUE(answer) << answer.error().message;
  // An error status is an answer, not a transport error.
  EXPECT_EQ(answer->status, 401);
  EXPECT_EQ(answer->body, "denied");
  EXPECT_EQ(answer->url, server.url("/login"));
  const std::vector<std::string_view> cookies = {"SID=abc; Path=/; HttpOnly", "SID=def", "CSRF=; Max-Age=0"};
  EXPECT_EQ(answer->header_values("Set-Cookie"), cookies);
  EXPECT_EQ(answer->header("x-other"), "1");
}

// /hop/N answers with a redirect to /hop/N-1 until /hop/0, which answers 200.
kit::Reply hops(const kit::RecordedRequest& req) {
  const int left = std::stoi(req.target.substr(std::string("/hop/").size()));
  if (left == 0) return kit::Reply::text(200, "arrived");
  return kit::Reply::redirect(302, "/hop/" + std::to_string(left - 1));
}

TEST_F(AgentTest, FollowsFiveRedirectsAndRefusesTheSixth) {
  kit::HttpServer server(hops, tls());
  auto five = agent().send({Method::Get, server.url("/hop/5"), {}, ""});
  ASSERT_TRUE(five) << five.error().message;
  EXPECT_EQ(five->status, 200);
  EXPECT_EQ(five->body, "arrived");
  EXPECT_EQ(five->url, server.url("/hop/0"));

  auto six = agent().send({Method::Get, server.url("/hop/6"), {}, ""});
  ASSERT_FALSE(six);
  EXPECT_EQ(six.error().kind, TransportError::Kind::Redirect) << six.error().message;
}

TEST_F(AgentTest, RefusesRedirectsDownToHttpOrToOtherSchemes) {
  kit::HttpServer plain([](const kit::RecordedRequest&) { return kit::Reply::text(200, "plain"); });
  const std::string targets[] = {plain.url("/down"), "ftp://127.0.0.1/file"};
  for (const auto& target : targets) {
    SCOPED_TRACE(target);
    kit::HttpServer secure([&](const kit::RecordedRequest&) { return kit::Reply::redirect(301, target); }, tls());
    auto answer = agent().send({Method::Get, secure.url("/"), {}, ""});
    ASSERT_FALSE(answer);
    EXPECT_NE(answer.error().message, "");
  }
  EXPECT_TRUE(plain.requests().empty());

  // Upward is fine.
  kit::HttpServer secure([](const kit::RecordedRequest&) { return kit::Reply::text(200, "secure"); }, tls());
  kit::HttpServer up([&](const kit::RecordedRequest&) { return kit::Reply::redirect(302, secure.url("/")); });
  auto answer = agent().send({Method::Get, up.url("/"), {}, ""});
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->body, "secure");
}

TEST_F(AgentTest, DownwardRedirectErrorNamesWhatWasRefused) {
  kit::HttpServer plain([](const kit::RecordedRequest&) { return kit::Reply::text(200, "plain"); });
  kit::HttpServer secure([&](const kit::RecordedRequest&) { return kit::Reply::redirect(302, plain.url("/x")); }, tls());
  auto answer = agent().send({Method::Get, secure.url("/"), {}, ""});
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind, TransportError::Kind::Redirect);
  EXPECT_NE(answer.error().message.find(plain.url("/x")), std::string::npos) << answer.error().message;
}

// The caller's Cookie is a login: it goes to the server it was meant for, never on to another one
// (another port is another server) that a redirect names.
TEST_F(AgentTest, CookieIsNotCarriedToAnotherServerByARedirect) {
  kit::HttpServer elsewhere([](const kit::RecordedRequest&) { return kit::Reply::text(200, "elsewhere"); }, tls());
  kit::HttpServer origin(
      [&](const kit::RecordedRequest& req) {
        if (req.target == "/away") return kit::Reply::redirect(302, elsewhere.url("/landed"));
        if (req.target == "/near") return kit::Reply::redirect(302, "/landed");
        return kit::Reply::text(200, "home");
      },
      tls());
  const std::vector<Header> headers = {{"Cookie", "SID=secret"}, {"X-Requested-With", "XMLHttpRequest"}};
  auto a = agent();
  ASSERT_TRUE(a.send({Method::Get, origin.url("/near"), headers, ""}));
  ASSERT_TRUE(a.send({Method::Get, origin.url("/away"), headers, ""}));
  ASSERT_EQ(origin.requests().size(), 3u);
  EXPECT_EQ(origin.requests()[1].header("Cookie"), "SID=secret");  // /landed on the same server
  ASSERT_EQ(elsewhere.requests().size(), 1u);
  EXPECT_EQ(elsewhere.requests()[0].header("Cookie"), std::nullopt);
}

TEST_F(AgentTest, ServerThatDoesNotAnswerInTimeEndsAtTheTimeLimit) {
  for (const auto& reply : {kit::Reply::hang(), kit::Reply::text(200, "late").after(20s)}) {
    SCOPED_TRACE(reply.action == kit::Reply::Action::Hang ? "never" : "too late");
    kit::HttpServer server([&](const kit::RecordedRequest&) { return reply; }, tls());
    const auto start = std::chrono::steady_clock::now();
    auto answer = agent(300ms).send({Method::Get, server.url("/"), {}, ""});
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind, TransportError::Kind::Timeout) << answer.error().message;
    EXPECT_GE(took, 250ms);
    EXPECT_LT(took, 15s);
  }
  // Within the limit a delayed answer is an answer.
  kit::HttpServer slow([](const kit::RecordedRequest&) { return kit::Reply::text(200, "slow").after(100ms); }, tls());
  auto answer = agent(10s).send({Method::Get, slow.url("/"), {}, ""});
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->body, "slow");
}

TEST_F(AgentTest, ResetMidAnswerIsATransportError) {
  kit::HttpServer server(
      [](const kit::RecordedRequest&) {
        kit::Reply r;
        r.raw = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly part";
        return r;
      },
      tls());
  auto answer = agent().send({Method::Get, server.url("/"), {}, ""});
  ASSERT_FALSE(answer);
  EXPECT_NE(answer.error().message, "");
}

// A server may read a request and then drop its connection without a byte of answer. On a kept connection
// libcurl would send the request again on a new one by itself; for a request that changes something at the
// server that is a second order, so it goes out once and its loss is told, also when a redirect led it there.
// A GET, or a request that says it changes nothing, may be sent again. A redirect is the server asking for
// another request, which still goes out.
TEST_F(AgentTest, ARequestThatChangesSomethingGoesOutOnceWhateverHappensToItsConnection) {
  struct Case {
    const char* name;
    Method method;
    const char* target;  // "/moved" answers 307 to "/change"
    kit::Reply (*drop)();
    std::size_t read;  // requests to /change the server read
    bool answered;
    bool changes_nothing = false;
  };
  const std::vector<Case> cases{
      {"POST, closed", Method::Post, "/change", kit::Reply::close, 1, false},
      {"POST, reset", Method::Post, "/change", kit::Reply::reset, 1, false},
      {"POST redirected by 307, closed", Method::Post, "/moved", kit::Reply::close, 1, false},
      {"POST redirected by 307, reset", Method::Post, "/moved", kit::Reply::reset, 1, false},
      {"PUT, closed", Method::Put, "/change", kit::Reply::close, 1, false},
      {"PUT, reset", Method::Put, "/change", kit::Reply::reset, 1, false},
      {"DELETE, closed", Method::Delete, "/change", kit::Reply::close, 1, false},
      {"DELETE, reset", Method::Delete, "/change", kit::Reply::reset, 1, false},
      {"GET, closed", Method::Get, "/change", kit::Reply::close, 2, true},
      {"GET, reset", Method::Get, "/change", kit::Reply::reset, 2, true},
      {"POST that changes nothing, closed", Method::Post, "/change", kit::Reply::close, 2, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> drops{0};
    kit::HttpServer server(
        [&](const kit::RecordedRequest& req) {
          if (req.target == "/moved") return kit::Reply::redirect(307, "/change");
          if (req.target == "/change" && drops++ == 0) return c.drop();
          return kit::Reply::text(200, "done");
        },
        tls());
    auto a = agent();
    ASSERT_TRUE(a.send({Method::Get, server.url("/warm"), {}, ""}));
    auto answer = a.send({c.method, server.url(c.target), {}, "{\"quantity\":100}", c.changes_nothing});
    const auto read = [&] {
      std::size_t n = 0;
      for (const auto& r : server.requests()) n += r.target == "/change" ? 1 : 0;
      return n;
    };
    EXPECT_EQ(read(), c.read);
    ASSERT_EQ(static_cast<bool>(answer), c.answered) << (answer ? answer->body : answer.error().message);
    if (!answer) {
      EXPECT_EQ(answer.error().kind, TransportError::Kind::Lost);
      EXPECT_EQ(answer.error().message, "The connection was lost before the server answered");
    }
    // The agent goes on: the next call finds a new connection, and a redirect's request goes out on it.
    auto redirected = a.send({c.method, server.url("/moved"), {}, "{\"quantity\":100}"});
    ASSERT_TRUE(redirected) << redirected.error().message;
    EXPECT_EQ(redirected->body, "done");
    EXPECT_EQ(read(), c.read + 1);
  }
}

// A server's keep-alive time-out ends its idle connections: with TLS close_notify and FIN (which libcurl takes
// for a live connection), a bare FIN, or a reset; some servers resume no TLS session, some close after every
// answer. Whichever way, a call after the idle spell is read once and answered, spell after spell; it opens a
// connection of its own only when the one it found was closed, and a call right after it takes the connection
// that has just answered.
TEST_F(AgentTest, ACallAfterTheServerClosedItsIdleConnectionsIsReadOnceAndAnswered) {
  struct Server {
    const char* name;
    kit::IdleEnd end;
    bool resumes = true;
    bool closes_after_each_answer = false;
  };
  const std::vector<Server> servers{
      {"close_notify and FIN", kit::IdleEnd::CloseNotifyAndFin},
      {"FIN", kit::IdleEnd::Fin},
      {"reset", kit::IdleEnd::Reset},
      {"close_notify and FIN, no TLS resumption", kit::IdleEnd::CloseNotifyAndFin, false},
      {"Connection: close on every answer", kit::IdleEnd::CloseNotifyAndFin, true, true},
  };
  for (const auto& sv : servers) {
    for (const auto method : {Method::Post, Method::Put, Method::Delete, Method::Get}) {
      SCOPED_TRACE(std::string(sv.name) + ", method " + std::to_string(static_cast<int>(method)));
      auto server_tls = tls();
      server_tls.resume_sessions = sv.resumes;
      kit::HttpServer server(
          [&](const kit::RecordedRequest& req) {
            auto reply = kit::Reply::text(200, req.target);
            if (sv.closes_after_each_answer) reply.header("Connection", "close");
            return reply;
          },
          server_tls);
      auto a = agent();
      ASSERT_TRUE(a.send({Method::Get, server.url("/warm"), {}, ""}));
      ASSERT_TRUE(a.send({Method::Post, server.url("/warm-change"), {}, "{}"}));
      const auto read = [&](const std::string& target) {
        std::size_t n = 0;
        for (const auto& r : server.requests()) n += r.target == target ? 1 : 0;
        return n;
      };
      for (int spell = 0; spell < 3; ++spell) {
        SCOPED_TRACE(spell);
        const std::size_t closed = server.close_idle_connections(sv.end);
        // The one connection reads and changes share (a server that closes after each answer may still be on
        // its way out of the last one).
        if (!sv.closes_after_each_answer) {
          EXPECT_EQ(closed, 1u);
        }
        const std::size_t opened = server.connections_accepted();
        for (const std::string step : {"/after-idle/", "/right-after/"}) {
          const std::string target = step + std::to_string(spell);
          auto answer = a.send({method, server.url(target), {}, "{\"quantity\":100}"});
          ASSERT_TRUE(answer) << answer.error().message;
          EXPECT_EQ(answer->body, target);
          EXPECT_EQ(read(target), 1u);
        }
        EXPECT_EQ(server.connections_accepted(), opened + (sv.closes_after_each_answer ? 2 : 1));
      }
    }
  }
}

// A redirect to another server whose kept connection that server closed while idle: the change goes on from
// where the redirect led, on a new connection; the server that redirected reads it once, and the cookie stays
// with it.
TEST_F(AgentTest, ARedirectOntoAConnectionClosedWhileIdleGoesOnFromWhereItLed) {
  kit::HttpServer elsewhere([](const kit::RecordedRequest& req) { return kit::Reply::text(200, req.target); }, tls());
  kit::HttpServer origin(
      [&](const kit::RecordedRequest&) { return kit::Reply::redirect(307, elsewhere.url("/change")); }, tls());
  auto a = agent();
  ASSERT_TRUE(a.send({Method::Get, elsewhere.url("/warm"), {}, ""}));
  EXPECT_EQ(elsewhere.close_idle_connections(), 1u);
  auto answer = a.send({Method::Post, origin.url("/moved"), {{"Cookie", "SID=secret"}}, "{\"quantity\":100}"});
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->body, "/change");
  EXPECT_EQ(origin.requests().size(), 1u);
  ASSERT_EQ(elsewhere.requests().size(), 2u);
  EXPECT_EQ(elsewhere.requests()[1].method, "POST");
  EXPECT_EQ(elsewhere.requests()[1].body, "{\"quantity\":100}");
  EXPECT_EQ(elsewhere.requests()[1].header("Cookie"), std::nullopt);
  EXPECT_EQ(elsewhere.connections_accepted(), 2u);
}

// Reads and changes share the kept connections: an order pays one round trip, not a TCP and a TLS handshake
// before it.
TEST_F(AgentTest, ReadsAndChangesShareOneKeptConnection) {
  kit::HttpServer server([](const kit::RecordedRequest&) { return kit::Reply::text(200, "ok"); }, tls());
  auto a = agent();
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(a.send({Method::Post, server.url("/pre-check"), {}, "{}", true}));
    ASSERT_TRUE(a.send({Method::Post, server.url("/order"), {}, "{}"}));
    ASSERT_TRUE(a.send({Method::Delete, server.url("/cancel"), {}, ""}));
    ASSERT_TRUE(a.send({Method::Put, server.url("/subscribe"), {}, "{}"}));
    ASSERT_TRUE(a.send({Method::Get, server.url("/read"), {}, ""}));
  }
  EXPECT_EQ(server.connections_accepted(), 1u);
}

// A server that names its keep-alive time-out may close a connection while a request is on its way to it once
// most of that time has passed: such a connection is passed over. One well inside its time-out is kept.
TEST_F(AgentTest, AConnectionIdleForMostOfTheTimeOutTheServerNamedIsPassedOver) {
  struct Case {
    const char* timeout;
    std::size_t new_connections;  // after 0.8 s idle
  };
  const std::vector<Case> cases{{"timeout=1, max=100", 1}, {"timeout=60", 0}};
  std::vector<std::unique_ptr<kit::HttpServer>> servers;
  std::vector<Agent> agents;
  for (const auto& c : cases) {
    servers.push_back(std::make_unique<kit::HttpServer>(
        [&c](const kit::RecordedRequest&) { return kit::Reply::text(200, "ok").header("Keep-Alive", c.timeout); },
        tls()));
    agents.push_back(agent());
    ASSERT_TRUE(agents.back().send({Method::Get, servers.back()->url("/warm"), {}, ""}));
  }
  // Idle for at least 0.8 s; a slow machine only makes it longer, which changes neither outcome.
  std::this_thread::sleep_for(800ms);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].timeout);
    ASSERT_TRUE(agents[i].send({Method::Post, servers[i]->url("/order"), {}, "{}"}));
    EXPECT_EQ(servers[i]->requests().size(), 2u);
    EXPECT_EQ(servers[i]->connections_accepted(), 1 + cases[i].new_connections);
  }
}

TEST_F(AgentTest, TrustAnchorsAndHostNamesAreChecked) {
  auto other_ca = testkit::TestCa::generate("another CA").value();
  auto wrong_name = ca_->issue({"elsewhere.test"}, {}, "wrong-name").value();
  struct Case {
    const char* name;
    std::optional<std::string> cert_file;  // nullopt: the system store
    kit::ServerTls server_tls;
    bool accepted;
  };
  const Case cases[] = {
      {"the test CA named by SSL_CERT_FILE", ca_->ca_cert_path().string(), tls(), true},
      {"the system store does not know the test CA", std::nullopt, tls(), false},
      {"a CA that did not sign the certificate", other_ca.ca_cert_path().string(), tls(), false},
      {"a certificate for another name", ca_->ca_cert_path().string(), kit::ServerTls::from(wrong_name), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::ScopedEnv env;
    c.cert_file ? env.set("SSL_CERT_FILE", *c.cert_file) : env.unset("SSL_CERT_FILE");
    kit::HttpServer server([](const kit::RecordedRequest&) { return kit::Reply::text(200, "ok"); }, c.server_tls);
    auto answer = agent().send({Method::Get, server.url("/"), {}, ""});
    EXPECT_EQ(static_cast<bool>(answer), c.accepted);
    if (!answer) {
      EXPECT_EQ(answer.error().kind, TransportError::Kind::Tls) << answer.error().message;
      EXPECT_TRUE(server.requests().empty());
    }
  }
}

// Calls from several threads at once each get their own answer, and the shared connection pool keeps
// connections alive between calls instead of opening one per request.
TEST_F(AgentTest, ManyThreadsShareOneAgent) {
  kit::HttpServer server([](const kit::RecordedRequest& req) { return kit::Reply::text(200, req.target); }, tls());
  const auto a = agent();
  constexpr int kThreads = 6;
  constexpr int kCalls = 20;
  std::vector<std::thread> threads;
  std::vector<int> wrong(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const Method method = t % 2 == 0 ? Method::Post : Method::Get;
      for (int i = 0; i < kCalls; ++i) {
        const std::string target = "/t" + std::to_string(t) + "/" + std::to_string(i);
        const std::string body = method == Method::Post ? target : "";
        auto answer = a.send({method, server.url(target), {{"X-Thread", std::to_string(t)}}, body});
        if (!answer || answer->body != target) ++wrong[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong, std::vector<int>(kThreads, 0));
  ASSERT_EQ(server.requests().size(), static_cast<std::size_t>(kThreads * kCalls));
  for (const auto& req : server.requests()) {
    if (req.method == "POST") {
      EXPECT_EQ(req.body, req.target);
    }
  }
  EXPECT_LE(server.connections_accepted(), static_cast<std::size_t>(kThreads * 2));
}

TEST_F(AgentTest, NothingListeningIsAConnectError) {
  std::string url;
  {
    kit::HttpServer gone([](const kit::RecordedRequest&) { return kit::Reply::text(200, ""); });
    url = gone.url("/");
  }
  auto answer = agent().send({Method::Get, url, {}, ""});
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind, TransportError::Kind::Connect) << answer.error().message;
}

}  // namespace
}  // namespace orvane::net::http
