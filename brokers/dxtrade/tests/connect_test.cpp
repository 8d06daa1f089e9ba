/*
 * Runs the whole connect against a fake server and checks both what went over the wire and what
 * the caller gets back. The path is login page, login, push socket, account switch, a second
 * socket when the account changes, and the live account guard; a missing stock route is saved on
 * the way. Tests script the server's answers and pushes, call the fixture's connect and then read
 * the recorded requests. Push handlers run while connect is blocked in the test, so tests that
 * need a certain order use promises or waiting calls.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <map>

#include "debug_capture.hpp"
#include "dxtrade/dxtrade_broker.hpp"
#include "session_fixture.hpp"
#include "testkit/kit/control_character_urls.hpp"
#include "testkit/fake_credential_store.hpp"

namespace orvane::dxtrade::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testkit::dxtrade::accounts_message;
using testkit::dxtrade::login_answer;
using testkit::dxtrade::login_page;
using testkit::dxtrade::push_frame;
using testkit::dxtrade::push_message;
using testkit::dxtrade::tracking_frame;

// Has the form the frame parser takes for a tracking id: 36 characters, hexadecimal digits and
// dashes.
constexpr const char* kTracking = "3b7c2e0a-5d7f-4c1e-9a0b-1f2e3d4c5b6a";

// Adds to the session fixture what a connect needs besides a server: a credential store the test
// owns and two ways to call connect.
class DxConnectTest : public DxSessionTest {
 protected:
  // Calls the real entry point, with the fake store and short waits put in. The store is passed as
  // a plain pointer, so the fixture must keep it alive while connect runs.
  core::BrokerResult<core::BrokerConnection> connect(const core::BrokerConfig& b, core::AccountConfig a) {
    return DxTradeBroker::connect(b, a, {.credentials = store.get(), .timings = fast_timings()});
  }
  // The defaults describe the plain case: account D1, live trading not allowed.
  core::BrokerResult<core::BrokerConnection> connect(std::optional<std::string> account = "D1",
                                                     bool allow_live = false) {
    return connect(broker_config(), core::AccountConfig{std::move(account), allow_live});
  }
  // Push connection n: a tracking id, then `frames`, then the socket stays open.
  void script_push(std::vector<std::vector<std::string>> per_connection) {
    // The frames are captured by value because the handler runs after script_push has returned. n
    // counts sockets from 0; one beyond the list gets the tracking id and nothing else.
    server.on_push([this, per_connection](kit::WsPeer& peer, std::size_t n) {
      peer.send_text(tracking_frame(kTracking));
      if (n < per_connection.size()) {
        for (const auto& frame : per_connection[n]) peer.send_text(frame);
      }
      server.hold(peer, n);
    });
  }
  // A cast to a reference throws when the broker is of another class, so a wrong type fails the
  // test at once.
  DxTradeBroker& broker_of(const core::BrokerConnection& c) { return dynamic_cast<DxTradeBroker&>(*c.broker); }

  // Held by pointer so that a test can put a fresh, empty store in its place.
  std::unique_ptr<testkit::FakeCredentialStore> store = std::make_unique<testkit::FakeCredentialStore>();
};

TEST_F(DxConnectTest, EveryRequestCarriesItsBrowserHeaderSetInOrder) {
  auto connection = connect();
  ASSERT_TRUE(connection) << connection.error().to_string();
  const std::string base = server.base_url();

  const auto requests = server.requests();
  std::vector<std::string> lines;
  // The query is cut off, since this list is about order alone. Without a '?', find gives npos and
  // the whole target stays.
  for (const auto& r : requests) lines.push_back(r.method + " " + r.target.substr(0, r.target.find('?')));
  // The socket opens before the switch is posted. The switch goes out although D1 is the account
  // asked for by default.
  EXPECT_EQ(lines, (std::vector<std::string>{"GET /", "POST /api/auth/login", "GET /client/connector",
                                              "POST /api/accounts/switch"}));

  const std::vector<std::string> page{"Accept", "Accept-Language", "Accept-Encoding", "Sec-CH-UA", "Sec-CH-UA-Mobile",
                                      "Sec-CH-UA-Platform", "Sec-Fetch-Dest", "Sec-Fetch-Mode", "Sec-Fetch-Site",
                                      "Sec-Fetch-User", "Upgrade-Insecure-Requests"};
  const std::vector<std::string> login{"Content-Type", "Accept", "Accept-Language", "Accept-Encoding",
                                       "X-Requested-With", "Sec-CH-UA", "Sec-CH-UA-Mobile", "Sec-CH-UA-Platform",
                                       "Sec-Fetch-Dest", "Sec-Fetch-Mode", "Sec-Fetch-Site", "Origin", "Referer",
                                       "Cookie"};
  std::vector<std::string> account_switch = login;
  // Index 5 is the place right after X-Requested-With: the switch sends the login's headers with
  // the token put in between, and the order counts.
  account_switch.insert(account_switch.begin() + 5, "X-CSRF-Token");
  EXPECT_EQ(sent_header_names(requests[0]), page);
  EXPECT_EQ(sent_header_names(requests[1]), login);
  EXPECT_EQ(sent_header_names(requests[3]), account_switch);

  const std::map<std::string, std::string> page_values{
      {"Accept", "text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,image/apng,*/*;q=0.8"},
      {"Sec-CH-UA", R"("Not(A:Brand";v="99", "Google Chrome";v="133", "Chromium";v="133")"},
      {"Sec-CH-UA-Platform", "\"Linux\""},
      {"Sec-Fetch-Dest", "document"},
      {"Sec-Fetch-Mode", "navigate"},
      {"Sec-Fetch-Site", "none"},
      {"User-Agent",
       "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/133.0.0.0 Safari/537.36"}};
  // The User-Agent is checked by value here; sent_header_names leaves it out, as the list of page
  // headers above shows.
  for (const auto& [name, value] : page_values) EXPECT_EQ(requests[0].header(name), value) << name;

  const std::map<std::string, std::string> switch_values{{"Content-Type", "application/json; charset=UTF-8"},
                                                         {"Accept", "*/*"},
                                                         {"Accept-Encoding", "gzip, deflate, br, zstd"},
                                                         {"X-CSRF-Token", "csrf-0"},
                                                         {"Sec-Fetch-Dest", "empty"},
                                                         {"Origin", base},
                                                         {"Referer", base + "/"}};
  // csrf-0 is the token from the fake's login page, so this also shows that the page was read
  // before the switch.
  for (const auto& [name, value] : switch_values) EXPECT_EQ(requests[3].header(name), value) << name;
  EXPECT_EQ(requests[3].target, "/api/accounts/switch?accountId=D1");
  EXPECT_EQ(requests[3].body, "");

  // The exact text is compared, so the order of the members counts too: password comes before
  // username.
  EXPECT_EQ(requests[1].body, R"({"password":"pw","username":"trader"})");
  // The page's cookie goes with the login; both logins' cookies go with the socket and the switch.
  using Cookies = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(requests[1].cookies, (Cookies{{"JSESSIONID", "page-0"}}));
  // A jar has no fixed order, so the cookies are sorted before comparing; `both` is already
  // written in sorted order.
  auto sorted = [](Cookies c) {
    std::sort(c.begin(), c.end());
    return c;
  };
  const Cookies both{{"DXTSESSION", "login-0"}, {"JSESSIONID", "page-0"}};
  EXPECT_EQ(sorted(requests[2].cookies), both);
  EXPECT_EQ(sorted(requests[3].cookies), both);

  // The socket: the web client's handshake, no User-Agent.
  const auto& hs = requests[2];
  // The socket asks with tracking id 0. The REST headers checked further down carry a real id once
  // the connect is done.
  EXPECT_EQ(hs.target,
            "/client/connector?X-Atmosphere-tracking-id=0&X-Atmosphere-Framework=2.3.2-javascript"
            "&X-Atmosphere-Transport=websocket&X-Atmosphere-TrackMessageSize=true"
            "&Content-Type=text%2Fx-gwt-rpc%3B+charset%3DUTF-8&X-atmo-protocol=true&sessionState=dx-new&guest-mode=false");
  // The host is the base URL without its scheme, so the port stays in.
  EXPECT_EQ(hs.header("Host"), base.substr(std::string("https://").size()));
  EXPECT_EQ(hs.header("Origin"), base);
  EXPECT_EQ(hs.count("User-Agent"), 0u);
  EXPECT_EQ(hs.count("Sec-WebSocket-Extensions"), 0u);

  auto& dx = broker_of(*connection);
  EXPECT_EQ(dx.base_url(), base);
  EXPECT_EQ(dx.current_account_id(), "D1");
  EXPECT_TRUE(connection->initial_state.connected);
  EXPECT_EQ(connection->initial_state.status, "Connected");
  // Sixteen rows, with the tracking id at index 6, right after the CSRF token: this is the row the
  // account switch goes without.
  const auto rest = dx.browser_headers();
  ASSERT_EQ(rest.size(), 16u);
  EXPECT_EQ(rest[6].name, "X-Atmosphere-tracking-id");
  EXPECT_EQ(rest[6].value, "00000000-0000-4000-8000-000000000000");
  // With nothing to show, the broker answers with empty lists and not with errors.
  EXPECT_TRUE(dx.get_positions()->empty());
  EXPECT_TRUE(dx.get_orders()->empty());
}

// The server's keep-alive time-out runs out while the push channel opens, between the login and the account
// switch: the switch finds the connections it could have taken closed (close_notify, then FIN), and is still
// read once and answered.
TEST_F(DxConnectTest, ConnectionsTheServerClosedWhileIdleDoNotFailTheConnect) {
  std::size_t closed = 0;
  server.on_push([&](kit::WsPeer& peer, std::size_t n) {
    peer.send_text(tracking_frame(kTracking));
    // The idle connections are closed before the accounts message goes out, so the connect cannot
    // have learned its account, and moved on to the switch, with them still open. A second socket
    // would not close anything again.
    if (n == 0) closed = server.close_idle_connections();
    peer.send_text(push_frame({accounts_message("D1", true)}));
    server.hold(peer, n);
  });
  auto connection = connect();
  ASSERT_TRUE(connection) << connection.error().to_string();
  EXPECT_GE(closed, 1u);  // the login page's at least
  // One login and one switch: the closed connections cost neither a new login nor a switch that
  // the server sees twice.
  EXPECT_EQ(server.requests_to("/api/auth/login").size(), 1u);
  EXPECT_EQ(server.requests_to("/api/accounts/switch").size(), 1u);
}

// nested(3) is "[[[]]]": valid JSON at any depth, so the depth alone decides how the reader takes
// it.
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// An answer counts as a login when its `successful` is the boolean true; the text "true" or a
// missing member is a refusal. Each case expects the beginning of the error text, since the rest
// quotes the answer, printed with an indent of two.
TEST_F(DxConnectTest, ARefusedLoginEndsTheConnectBeforeThePushChannel) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    const char* error;
  };
  const std::vector<Case> cases{
      {"successful false", 200, login_answer("false"), "login failed: Login failed: {\n  \"loginInfoTO\": {\n    "},
      {"successful as text", 200, login_answer("\"true\""), "login failed: Login failed: {"},
      {"no successful member", 200, R"({"loginInfoTO":{}})", "login failed: Login failed: {\n  \"loginInfoTO\": {}\n}"},
      {"status 401", 401, "denied", "HTTP error: HTTP 401 from "},
      {"not JSON", 200, "<html>maintenance</html>", "IO error: Failed to read JSON: "},
      // However the answer is nested or sized, the connect ends with a short text and the program lives on.
      {"nested 100 deep", 200, nested(100), "login failed: Login failed: [\n  [\n    [\n"},
      {"nested 10^4 deep", 200, nested(10'000), "IO error: Failed to read JSON: recursion limit exceeded"},
      {"nested 10^6 deep", 200, nested(1'000'000), "IO error: Failed to read JSON: recursion limit exceeded"},
      {"a megabyte", 200, R"({"loginInfoTO":{"successful":false},"x":")" + std::string(1 << 20, 'x') + "\"}",
       "login failed: Login failed: {\n  \"loginInfoTO\": {\n    \"successful\": false\n  },\n  \"x\": \"xxx"},
      {"a megabyte of error status", 503, std::string(1 << 20, 'x'), "HTTP error: HTTP 503 from "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.on("POST", "/api/auth/login", [&](const kit::RecordedRequest&) { return kit::Reply::text(c.status, c.body); });
    // The cases share one server, so the sockets are counted before and after; an equal count
    // means that none was opened.
    const auto before = server.requests_to("/client/connector").size();
    auto result = connect();
    ASSERT_FALSE(result);
    EXPECT_THAT(result.error().to_string(), StartsWith(c.error));
    // The big answers hold 1 << 20, or 1048576, filler characters, so an error that quoted them
    // whole would go far past this bound.
    EXPECT_LE(result.error().to_string().size(), 500u) << "the error quotes only the beginning of the answer";
    EXPECT_EQ(server.requests_to("/client/connector").size(), before);
    // A status error names the final URL and the body.
    if (c.status == 401) {
      EXPECT_EQ(result.error().to_string(), "HTTP error: HTTP 401 from " + server.base_url() + "/api/auth/login: denied");
    }
  }
}

// The overrides count as a pair. An empty password is still a set one, so "ovr" with "" logs in as
// given, while "ovr" alone is dropped and the stored name and password are both used, never a mix
// of the two.
TEST_F(DxConnectTest, TheLoginComesFromTheStoreUnlessBothOverridesAreSet) {
  struct Case {
    const char* name;
    std::optional<std::string> user, password;
    bool stored;
    std::string body_or_error;
  };
  const std::vector<Case> cases{
      {"both overrides", "ovr", "", true, R"({"password":"","username":"ovr"})"},
      {"only the user name", "ovr", std::nullopt, true, R"({"password":"spw","username":"stored"})"},
      {"neither, store empty", std::nullopt, std::nullopt, false,
       "No credentials saved. Open Settings and enter your broker username/password."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new store for each case, so that the last one finds nothing left over from those before
    // it.
    store = std::make_unique<testkit::FakeCredentialStore>();
    if (c.stored) {
      store->put("orvane", "username", "stored");
      store->put("orvane", "password", "spw");
    }
    auto b = broker_config();
    b.override_username = c.user;
    b.override_password = c.password;
    const auto before = server.requests_to("/api/auth/login").size();
    auto result = connect(b, {"D1", false});
    if (c.stored) {
      ASSERT_TRUE(result) << result.error().to_string();
      // The last login is this case's own; the server still remembers those of the earlier cases.
      EXPECT_EQ(server.requests_to("/api/auth/login").back().body, c.body_or_error);
    } else {
      ASSERT_FALSE(result);
      // Missing credentials are a configuration error, found before a login is posted: the count
      // of logins stays as it was.
      EXPECT_TRUE(result.error().is<core::CoreError::Config>());
      EXPECT_THAT(result.error().to_string(), HasSubstr(c.body_or_error));
      EXPECT_EQ(server.requests_to("/api/auth/login").size(), before);
    }
  }
}

TEST_F(DxConnectTest, APageWithoutCsrfStillLogsInAndSendsAnEmptyToken) {
  // Replaces the fake's page with one that has no token tag. The header must then still be sent,
  // with an empty value, which the check below tells from an absent one.
  server.on("GET", "/", [](const kit::RecordedRequest&) { return kit::Reply::text(200, login_page(std::nullopt)); });
  auto connection = connect();
  ASSERT_TRUE(connection) << connection.error().to_string();
  EXPECT_EQ(server.requests_to("/api/accounts/switch").at(0).header("X-CSRF-Token"), "");
}

// What the server hands us to send back (the page's token, a cookie) must stay one header: a line break in it
// would put a header of the server's choosing on every later request.
TEST_F(DxConnectTest, ATokenOrCookieThatWouldSplitIntoHeaderLinesEndsTheConnect) {
  // Looks at the parsed headers and at the raw head. The second search also finds the text where
  // it did not become a header of its own, as inside another header's value.
  const auto injected = [](const kit::RecordedRequest& r) {
    return r.header("X-Injected").has_value() || r.head.find("X-Injected") != std::string::npos;
  };
  struct Case {
    const char* name;
    const char* method;
    const char* path;
    kit::Reply reply;
    const char* error;
    std::size_t logins;
  };
  // The page's token is refused before the login, hence 0 logins. The cookie arrives with the
  // login's answer and is refused when it would enter the handshake, hence 1.
  const std::vector<Case> cases{
      {"CR LF in the page's token", "GET", "/", kit::Reply::text(200, login_page("tok\r\nX-Injected: yes")),
       "login failed: the login page's CSRF token holds a line break or NUL character", 0},
      {"bare LF in the page's token", "GET", "/", kit::Reply::text(200, login_page("tok\nX-Injected: yes")),
       "login failed: the login page's CSRF token holds a line break or NUL character", 0},
      {"bare CR in the login's cookie", "POST", "/api/auth/login",
       kit::Reply::text(200, login_answer("true")).set_cookie("SID=a\rX-Injected: yes; Path=/"),
       "WebSocket error: the handshake header Cookie holds a line break or NUL character", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A server for each case, so its counts start at zero and the earlier cases cannot add to
    // them.
    FakeDxTradeServer faulty{tls()};
    // The reply is copied into the handler, which then does not depend on the table.
    faulty.on(c.method, c.path, [reply = c.reply](const kit::RecordedRequest&) { return reply; });
    auto b = broker_config();
    b.base_url = faulty.base_url();
    auto result = connect(b, {"D1", false});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().to_string(), c.error);
    EXPECT_EQ(faulty.requests_to("/api/auth/login").size(), c.logins);
    EXPECT_TRUE(faulty.requests_to("/client/connector").empty());
    // The requests sent before the connect gave up are searched as well, not just the one that was
    // stopped.
    for (const auto& r : faulty.requests()) EXPECT_FALSE(injected(r)) << r.head;
  }
}

// The base URL starts every request line and the push channel's handshake: a control character in it would
// start a line of its own on the wire, or cut the URL short. The trader hears which setting holds it.
TEST_F(DxConnectTest, ABaseUrlHoldingAControlCharacterEndsTheConnectBeforeAnythingIsSent) {
  const std::string base = server.base_url();
  // The port follows the last colon; searching from the front would find the one after the scheme.
  const auto port = static_cast<std::uint16_t>(std::stoi(base.substr(base.rfind(':') + 1)));
  // The URLs carry the real server's port, so that a request let through by mistake could reach it
  // and show up in the check after the loop.
  for (const auto& c : kit::control_character_urls("https", port)) {
    SCOPED_TRACE(c.name);
    auto b = broker_config();
    b.base_url = c.url;
    auto result = connect(b, {"D1", false});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().to_string(),
              "config error: the DXtrade base URL (broker.base_url) holds " + c.told + "; nothing was sent");
  }
  // Checked once for all the cases: the server has seen no request at all, not even for the login
  // page.
  EXPECT_TRUE(server.requests().empty());
}

// The switch, the socket it may re-open, and the guard that follows, by what the server answers.
TEST_F(DxConnectTest, TheAccountSwitchAndTheLiveAccountGuard) {
  struct Case {
    const char* name;
    int switch_status;
    std::optional<std::string> configured;
    bool allow_live;
    std::vector<std::string> first_accounts;   // what the first socket says is current
    std::vector<std::string> second_accounts;  // the second socket, when one is opened
    std::size_t sockets;
    std::optional<std::string> error;
    std::optional<std::string> account;  // the broker's current account on success
  };
  // Both make a frame with one accounts message and differ in its paper flag. The case with the
  // flag absent builds its own frame below.
  const auto paper = [](const char* id) { return push_frame({accounts_message(id, true)}); };
  const auto live = [](const char* id) { return push_frame({accounts_message(id, false)}); };
  // A second socket is expected where the configured account differs from the one the first socket
  // named, even after a 409. The guard then judges what the last socket said: with P2 refused and
  // L1 current, the error names L1. An absent flag counts as not paper, and allow_live lets a live
  // account through.
  const std::vector<Case> cases{
      {"already current", 200, "D1", false, {paper("D1")}, {}, 1, std::nullopt, "D1"},
      {"none configured", 200, std::nullopt, false, {paper("D1")}, {}, 1, std::nullopt, "D1"},
      {"another account", 200, "P2", false, {paper("D1")}, {paper("P2")}, 2, std::nullopt, "P2"},
      {"live after the switch", 200, "L2", false, {paper("D1")}, {live("L2")}, 2,
       "live account guard: account L2 is not a paper account (paperMoney=Some(false)). Set allow_live = true to "
       "trade on live accounts.",
       std::nullopt},
      {"409 leaves the server on a live account", 409, "P2", false, {live("L1")}, {live("L1")}, 2,
       "live account guard: account L1 is not a paper account (paperMoney=Some(false)). Set allow_live = true to "
       "trade on live accounts.",
       std::nullopt},
      // The refused target is live and unchecked: orders must stay on the account the guard passed.
      {"409 towards a live account", 409, "L9", false, {paper("D1")}, {paper("D1")}, 2, std::nullopt, "D1"},
      {"paperMoney absent", 200, "D1", false, {push_frame({accounts_message("D1", std::nullopt)})}, {}, 1,
       "live account guard: account D1 is not a paper account (paperMoney=None). Set allow_live = true to trade on "
       "live accounts.",
       std::nullopt},
      {"live allowed", 200, "D1", true, {live("D1")}, {}, 1, std::nullopt, "D1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDxTradeServer fake(tls());
    fake.on("POST", "/api/accounts/switch",
            [&](const kit::RecordedRequest&) { return kit::Reply::text(c.switch_status, "busy"); });
    // The first socket plays the state before the switch, the second the state after it. With a
    // refused switch both tell the same account.
    fake.on_push([&](kit::WsPeer& peer, std::size_t n) {
      peer.send_text(tracking_frame(kTracking));
      for (const auto& f : n == 0 ? c.first_accounts : c.second_accounts) peer.send_text(f);
      fake.hold(peer, n);
    });
    auto b = broker_config();
    b.base_url = fake.base_url();
    StderrCapture err;
    auto result = connect(b, {c.configured, c.allow_live});
    const std::string lines = err.text();
    EXPECT_EQ(fake.requests_to("/client/connector").size(), c.sockets);
    // The switch is posted once in each case, also when the account is already current or none is
    // configured.
    EXPECT_EQ(fake.requests_to("/api/accounts/switch").size(), 1u);
    // Both 409 cases configure an account, so the optional may be read here. A refused switch
    // leaves a line on standard error but does not end the connect by itself.
    if (c.switch_status >= 400) {
      EXPECT_THAT(lines, HasSubstr("[auth] switch_account got 409 for account " + *c.configured + ": busy"));
    }
    if (c.error) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().to_string(), *c.error);
    } else {
      ASSERT_TRUE(result) << result.error().to_string();
      // The broker and the snapshot must name the same account, which after a refused switch is
      // the server's and not the configured one.
      EXPECT_EQ(broker_of(*result).current_account_id(), c.account);
      EXPECT_EQ(result->initial_state.current_account_id(), c.account);
    }
  }
}

TEST_F(DxConnectTest, WithoutAnyAccountTheGuardSaysUnknown) {
  // The socket sends its tracking id and no accounts message, so the connect can learn no account
  // from it.
  script_push({{}});
  const auto no_accounts = [&](bool allow_live) {
    auto t = fast_timings();
    // Both connects below have to sit out this wait to the end, so it is cut to 200 ms. The
    // fixture's helper has fixed timings, hence the direct call.
    t.accounts_wait = 200ms;
    return DxTradeBroker::connect(broker_config(), {std::nullopt, allow_live}, {.credentials = store.get(), .timings = t});
  };
  auto refused = no_accounts(false);
  ASSERT_FALSE(refused);
  // An unknown account is refused like a live one: the guard has no flag to pass it on.
  EXPECT_EQ(refused.error(), core::CoreError(core::CoreError::LiveAccountGuard{"unknown", std::nullopt}));
  auto allowed = no_accounts(true);
  ASSERT_TRUE(allowed) << allowed.error().to_string();
  EXPECT_EQ(broker_of(*allowed).current_account_id(), std::nullopt);
  EXPECT_EQ(broker_of(*allowed).default_stock_route(), std::nullopt);
  // With no account there is nothing to switch to and no route to save. The counts cover both
  // connects.
  EXPECT_TRUE(server.requests_to("/api/accounts/switch").empty());
  EXPECT_TRUE(server.requests_to("/api/users/settings").empty());
}

TEST_F(DxConnectTest, ASecondSocketKeepsTheLocateListsItDidNotRepeat) {
  const auto destinations = [](const char* codes) {
    return push_message("SHORT_LOCATE_DESTINATIONS", std::string(R"({"destinationCodes":)") + codes + "}");
  };
  const std::string locates = push_message(
      "SHORT_LOCATE_ORDER",
      R"([{"orderId":77,"symbol":"GME","provider":"LOC1","requestedQuantity":300,"state":"LOCATE_OFFER_RECEIVED"}])");
  // The first socket sends destinations and a locate, the second only new destinations. The list
  // that was sent again is replaced, so LOC1 and LOC2 are gone; the locate that was not stays in
  // the snapshot.
  script_push({{push_frame({accounts_message("D1", true), destinations(R"(["LOC1","LOC2"])"), locates})},
               {push_frame({accounts_message("P2", true), destinations(R"(["NEW"])")})}});
  auto connection = connect("P2");
  ASSERT_TRUE(connection) << connection.error().to_string();
  const auto& s = connection->initial_state;
  EXPECT_EQ(s.short_locate_destinations, (std::vector<std::string>{"NEW"}));
  ASSERT_EQ(s.short_locate_requests.size(), 1u);
  // The order id comes as the number 77 and is held as text.
  EXPECT_EQ(s.short_locate_requests[0].id, "77");
  // The first socket was closed with a Close frame before the second was opened.
  ASSERT_TRUE(server.wait_for_client_frame(0, [](const kit::WsFrame& f) { return f.opcode == kit::WsFrame::Close; }));
}

TEST_F(DxConnectTest, AMissingStockRouteIsWrittenOnTheSocketOrElseOverRest) {
  // The setting's name holds the account and the asset type, so a route chosen for D1 says nothing
  // about another account.
  const std::string key = "DEFAULT_ORDER_ROUTE_D1 STOCK";
  const std::string routes =
      push_message("CMEG_DEFAULT_BROKERAGE_ROUTING", R"({"defaultRoutes":{"D1":{"STOCK":"ARCA"}}})");
  const std::string has_route = push_message("USER_SETTINGS", R"({"settings":{")" + key + R"(":"EDGX"}})");
  struct Case {
    const char* name;
    std::vector<std::string> messages;
    bool close_after_burst;  // so that the socket send fails
    std::optional<std::string> expected_message;
    std::optional<std::string> expected_put;
    std::optional<std::string> route;
  };
  // The route written is the server's default for D1 and STOCK, or SMART when there is none. If
  // the setting is already there nothing is written, and the broker reports the server's default,
  // ARCA and not the chosen EDGX, or no route at all.
  const std::vector<Case> cases{
      {"no routes: SMART on the socket", {}, false,
       R"({"body":{"settings":{"DEFAULT_ORDER_ROUTE_D1 STOCK":"SMART"}},"type":"SAVE_USER_SETTINGS"})", std::nullopt,
       "SMART"},
      {"the server's default route", {routes}, false,
       R"({"body":{"settings":{"DEFAULT_ORDER_ROUTE_D1 STOCK":"ARCA"}},"type":"SAVE_USER_SETTINGS"})", std::nullopt,
       "ARCA"},
      {"already chosen", {routes, has_route}, false, std::nullopt, std::nullopt, "ARCA"},
      {"already chosen, no default route", {has_route}, false, std::nullopt, std::nullopt, std::nullopt},
      {"socket gone: PUT", {}, true, std::nullopt, R"({"settings":{"DEFAULT_ORDER_ROUTE_D1 STOCK":"SMART"}})", "SMART"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDxTradeServer fake(tls());
    fake.on_push([&](kit::WsPeer& peer, std::size_t n) {
      // The accounts message leads and all of them go in one frame, so the connect gets routes and
      // settings along with the account they belong to.
      std::vector<std::string> all{accounts_message("D1", true)};
      all.insert(all.end(), c.messages.begin(), c.messages.end());
      peer.send_text(push_frame(all));
      if (c.close_after_burst) {
        // The socket is closed right after the burst, so the settings message cannot go out on it
        // and the PUT has to take over.
        peer.send_close(1001);
        return;
      }
      fake.hold(peer, n);
    });
    auto b = broker_config();
    b.base_url = fake.base_url();
    auto connection = connect(b, {"D1", false});
    ASSERT_TRUE(connection) << connection.error().to_string();
    EXPECT_EQ(broker_of(*connection).default_stock_route(), c.route);
    // The connect has written its message when it returns, but the fake may not have read it yet.
    if (c.expected_message) {
      EXPECT_TRUE(fake.wait_for_client_frame(0, [](const kit::WsFrame& f) { return f.opcode == kit::WsFrame::Text; }));
    }
    std::vector<std::string> texts;
    // All text frames are gathered, so a message sent twice, or one where none is expected, fails
    // the comparison too.
    for (const auto& f : fake.client_frames(0)) {
      if (f.opcode == kit::WsFrame::Text) texts.push_back(f.payload);
    }
    EXPECT_EQ(texts, c.expected_message ? std::vector<std::string>{*c.expected_message} : std::vector<std::string>{});
    const auto puts = fake.requests_to("/api/users/settings");
    // An assertion and not an expectation: the lines below read puts[0].
    ASSERT_EQ(puts.size(), c.expected_put ? 1u : 0u);
    if (c.expected_put) {
      EXPECT_EQ(puts[0].method, "PUT");
      EXPECT_EQ(puts[0].body, *c.expected_put);
      // The fallback sends the short set of three headers and not the sixteen of a normal REST
      // call.
      EXPECT_EQ(sent_header_names(puts[0]), (std::vector<std::string>{"Content-Type", "X-CSRF-Token", "Cookie"}));
      EXPECT_EQ(puts[0].header("X-CSRF-Token"), "csrf-0");
    }
    // The snapshot's settings stay what the server pushed.
    EXPECT_EQ(connection->initial_state.has_default_order_route(), c.messages.size() > 0 && c.messages.back() == has_route);
  }
}

TEST_F(DxConnectTest, WhatTheServerPushesDuringTheSwitchIsInTheSnapshot) {
  // Ties the two handlers together: the switch handler sets the promise, and the push handler
  // waits for it before it sends the positions. The frame therefore cannot go out before the
  // switch has reached the server. A promise can be set once, which fits the single switch of this
  // connect.
  std::promise<void> switched;
  auto after_switch = switched.get_future().share();
  server.on("POST", "/api/accounts/switch", [&](const kit::RecordedRequest&) {
    switched.set_value();
    return kit::Reply::text(200, "");
  });
  // The future is copied into the handler, the rest is taken by reference.
  server.on_push([&, after_switch](kit::WsPeer& peer, std::size_t n) {
    peer.send_text(push_frame({accounts_message("D1", true)}));
    // The wait has a limit, so a switch that never comes ends in a failed check and not in a
    // hanging test.
    after_switch.wait_for(10s);
    peer.send_text(push_frame({push_message("POSITIONS", R"([{"uid":"P1","quantity":5}])", "D1")}));
    server.hold(peer, n);
  });
  auto connection = connect("D1");
  ASSERT_TRUE(connection) << connection.error().to_string();
  EXPECT_EQ(connection->initial_state.positions.size(), 1u);
  // One socket: the position came over the channel that was already open, not from a fresh burst
  // after the switch.
  EXPECT_EQ(server.requests_to("/client/connector").size(), 1u);
}

TEST_F(DxConnectTest, AnHttpBaseUrlSpeaksPlainHttpAndWs) {
  // Built without certificates, the fake speaks plain HTTP. The assertion on the URL makes sure
  // that the test does not run over TLS unnoticed.
  FakeDxTradeServer plain;
  auto b = broker_config();
  b.base_url = plain.base_url();
  ASSERT_EQ(b.base_url.rfind("http://", 0), 0u);
  auto connection = connect(b, {"D1", false});
  ASSERT_TRUE(connection) << connection.error().to_string();
  EXPECT_EQ(plain.requests_to("/client/connector").size(), 1u);
  EXPECT_EQ(plain.requests_to("/client/connector").at(0).header("Origin"), plain.base_url());
}

TEST_F(DxConnectTest, ACertificateFromAnotherAuthorityIsRefused) {
  // A second authority, made for this test, signs the server's certificate; the client has no
  // reason to accept it.
  auto other = testkit::TestCa::generate("another CA").value();
  FakeDxTradeServer fake(kit::ServerTls::from(other.server()));
  auto b = broker_config();
  b.base_url = fake.base_url();
  auto result = connect(b, {"D1", false});
  ASSERT_FALSE(result);
  // The refusal comes from the TLS handshake of the first call, so it is an HTTP error, and no
  // request reaches the server.
  EXPECT_TRUE(result.error().is<core::CoreError::Http>()) << result.error().to_string();
  EXPECT_TRUE(fake.requests().empty());
}

TEST_F(DxConnectTest, NoSecretReachesTheLogs) {
  // Debug lines are switched on and standard error is captured too, so both ways out are searched.
  DebugLines debug(true);
  StderrCapture err;
  auto b = broker_config();
  b.override_password = "hunter2-secret";
  server.on("GET", "/", [](const kit::RecordedRequest&) {
    return kit::Reply::text(200, login_page("csrf-secret-token")).set_cookie("JSESSIONID=cookie-secret; Path=/");
  });
  ASSERT_TRUE(connect(b, {"D1", false}));
  std::string all = err.text();
  for (const auto& line : debug.messages()) all += line + "\n";
  // The cookie's name has to be there: this shows that the key line was written, without which the
  // checks below would pass on empty logs.
  EXPECT_THAT(all, HasSubstr(R"([connect] Final cookie keys: [)"));
  EXPECT_THAT(all, HasSubstr(R"("JSESSIONID")"));
  for (const char* secret : {"hunter2-secret", "csrf-secret-token", "cookie-secret"}) {
    EXPECT_THAT(all, ::testing::Not(HasSubstr(secret))) << secret;
  }
}

}  // namespace
}  // namespace orvane::dxtrade::testing

namespace orvane::dxtrade::testing {
namespace {

// The broker's disconnect ends its push stream at once: the reader need not wait for the stream loop to drop its
// receiver before it closes the socket.
TEST_F(DxConnectTest, DisconnectClosesThePushSocketAndEndsTheReader) {
  script_push({{push_frame({accounts_message("D1", true)})}});
  auto connection = connect("D1");
  ASSERT_TRUE(connection) << connection.error().to_string();
  // The connect leaves the stream idle; start sets the reader going and hands over its event
  // channel.
  auto stream = connection->stream->start();
  ASSERT_TRUE(stream);
  ASSERT_TRUE(stream->events.blocking_recv_for(10s));  // reading

  connection->broker->disconnect();
  // A reader that does not end sends a Tick every read; the deadline only bounds that failure.
  std::optional<runtime::RecvError> end;
  // Events sent before the end are taken and thrown away. The loop stops at the first error, which
  // has to be Closed; a time-out would be stored as well and fail the check below.
  for (const auto deadline = std::chrono::steady_clock::now() + 20s;
       !end && std::chrono::steady_clock::now() < deadline;) {
    auto e = stream->events.blocking_recv_for(10s);
    if (!e) end = e.error();
  }
  EXPECT_EQ(end, runtime::RecvError::Closed);
  EXPECT_TRUE(server.wait_for_client_frame(0, [](const kit::WsFrame& f) { return f.opcode == kit::WsFrame::Close; }));
}

// A refresh asks the broker for its lists; answering empty ones would clear what the first burst showed.
TEST_F(DxConnectTest, TheBrokerAnswersWhatThePushStreamLastDeliveredForTheCurrentAccount) {
  // Holds back the second burst until the stream is started, so that the first one is what connect
  // takes in and the second one is the stream's.
  std::promise<void> streaming;
  auto started = streaming.get_future().share();
  server.on_push([&, started](kit::WsPeer& peer, std::size_t n) {
    peer.send_text(tracking_frame(kTracking));
    peer.send_text(push_frame({accounts_message("D1", true),
                               push_message("POSITIONS", R"([{"quantity":5}])", "D1")}));
    if (started.wait_for(10s) == std::future_status::ready) {
      // The list for D2 comes first and must not show up in the answers, as the current account is
      // D1. The order of the three matters for the wait further down.
      peer.send_text(push_frame({push_message("POSITIONS", R"([{"quantity":1}])", "D2"),
                                 push_message("ORDERS", R"([{"orderId":7,"status":"WORKING"}])", "D1"),
                                 push_message("POSITIONS", R"([{"quantity":3}])", "D1")}));
    }
    server.hold(peer, n);
  });
  auto connection = connect("D1");
  ASSERT_TRUE(connection) << connection.error().to_string();
  auto& broker = broker_of(*connection);
  auto quantities = [&] {
    std::vector<double> out;
    // Held first: the range of a for loop does not keep the temporary that owns the list alive.
    const auto positions = broker.get_positions();
    for (const auto& p : positions.value()) out.push_back(p.quantity.value_or(0));
    return out;
  };
  // Before the stream starts, the broker already answers with the list of the first burst.
  EXPECT_EQ(quantities(), std::vector<double>{5});
  EXPECT_TRUE(broker.get_orders().value().empty());

  auto stream = connection->stream->start();
  ASSERT_TRUE(stream);
  streaming.set_value();
  // Recorded before it is sent on: once the last Positions event is here, the broker answers it.
  for (int positions_seen = 0; positions_seen < 2;) {
    auto event = stream->events.blocking_recv_for(10s);
    ASSERT_TRUE(event) << "the stream ended before the pushed lists arrived";
    if (event->is<core::BrokerEvent::Positions>()) ++positions_seen;
  }
  // The new list for D1 takes the place of the old one: 3 alone, without the 5 from the connect or
  // the 1 of D2.
  EXPECT_EQ(quantities(), std::vector<double>{3});
  ASSERT_EQ(broker.get_orders().value().size(), 1u);
  EXPECT_EQ(broker.get_orders().value()[0].orderId.value_or(""), "7");
}

}  // namespace
}  // namespace orvane::dxtrade::testing
