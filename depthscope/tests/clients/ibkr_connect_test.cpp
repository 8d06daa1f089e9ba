// The market-data connect against the fake gateway: which client ids it tries, when it gives up, what it logs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "depthscope/clients/ibkr_market_data.hpp"
#include "ibkr_test_support.hpp"
#include "testkit/tws/gateway_messages.hpp"

namespace orvane::depthscope {
namespace {

using namespace std::chrono_literals;
using test::IbkrLog;
using testing::ElementsAreArray;
using testing::HasSubstr;
using testkit::tws::FakeTwsGateway;
using testkit::tws::FakeTwsSession;

// What the gateway does with one connection.
enum class Answer { Accept, RefuseId, CloseInHandshake, RefuseOther };

// Plays answers[i] to connection i and accepts connections past the end of the list. The handler
// holds its own copy of the answers, since it runs after this function has returned.
FakeTwsGateway gateway(std::vector<Answer> answers) {
  return FakeTwsGateway([answers](FakeTwsSession& s) {
    const auto answer = s.index() < answers.size() ? answers[s.index()] : Answer::Accept;
    if (answer == Answer::CloseInHandshake) {
      if (s.read_handshake()) s.close();
      return;
    }
    if (answer == Answer::Accept) {
      if (s.accept(176, "DU111")) s.serve({});
      return;
    }
    // Both refusals come after the hello and the client's first message, so the client has already
    // sent its id when the error arrives.
    if (!s.read_handshake()) return;
    s.send_hello(176);
    if (!s.read_message()) return;
    if (answer == Answer::RefuseId) {
      s.send(testkit::tws::error_message(
          "-1", "326", "Unable to connect as the client id is already in use. Retry with a unique client id."));
    } else {
      s.send(testkit::tws::error_message("-1", "502", "Couldn't connect to TWS."));
    }
    s.close();
  });
}

ClientConfig at(const FakeTwsGateway& gw) {
  ClientConfig c;
  c.ibkr_host = "127.0.0.1";
  c.ibkr_port = static_cast<std::uint16_t>(gw.port());
  return c;
}

// The attempt counts from 1 and the first has no suffix; attempt 2 on id 1101 ends in
// "(client_id=1101, retry 2/10)".
std::string connecting(const std::string& address, int id, int attempt) {
  const std::string suffix = attempt == 1 ? "" : ", retry " + std::to_string(attempt) + "/10";
  return "info Connecting to IBKR at " + address + " (client_id=" + std::to_string(id) + suffix + ")";
}
std::string in_use(int id) {
  return "warning Client ID " + std::to_string(id) + " in use, trying " + std::to_string(id + 1);
}

TEST(IbkrConnect, RefusedIdsAreRetriedWithTheNextIdAndLogged) {
  struct Case {
    const char* name;
    std::vector<Answer> answers;
  } cases[] = {
      {"free id", {Answer::Accept}},
      {"one refusal", {Answer::RefuseId, Answer::Accept}},
      {"a refusal, then a close in the handshake", {Answer::RefuseId, Answer::CloseInHandshake, Answer::Accept}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IbkrLog log;
    runtime::Runtime rt;
    auto gw = gateway(c.answers);
    const auto address = gw.address();
    auto client = rt.block_on(connect_ibkr(rt, at(gw)));
    ASSERT_TRUE(client) << client.error().text;

    // Each answer before the final Accept costs one id. The third case has three answers, so 2
    // retries and client id 1102: a close in the handshake moves on to the next id just as error
    // 326 does.
    const int retries = static_cast<int>(c.answers.size()) - 1;
    EXPECT_EQ((*client)->client_id(), 1100 + retries);
    std::vector<std::string> expected{connecting(address, 1100, 1)};
    for (int i = 1; i <= retries; ++i) {
      // For i = 1 this expects "Client ID 1100 in use, trying 1101", then the connecting line for
      // 1101 as attempt 2.
      expected.push_back(in_use(1100 + i - 1));
      expected.push_back(connecting(address, 1100 + i, i + 1));
    }
    if (retries > 0) {
      expected.push_back("warning Connected with alternate client_id=" + std::to_string(1100 + retries) +
                         " (original 1100 was in use)");
    }
    expected.push_back("info Connected to IBKR at " + address);
    // The whole log is compared in order, so an extra or misplaced line fails as well as a lost
    // one.
    EXPECT_THAT(log.lines(), ElementsAreArray(expected));
    // The gateway saw each id in turn in startApi.
    for (int i = 0; i <= retries; ++i) {
      // This connection was closed before the gateway read any message after the handshake, so
      // there is no id to look at.
      if (c.answers[i] == Answer::CloseInHandshake) continue;
      EXPECT_EQ(gw.received(i).at(0).at(2), std::to_string(1100 + i));
    }
  }
}

TEST(IbkrConnect, TheTenthRefusalIsReturned) {
  IbkrLog log;
  runtime::Runtime rt;
  // Eleven refusals for ten attempts: with ten, the gateway would accept an eleventh connection.
  // This way an attempt too many is refused as well and shows in the connection count.
  auto gw = gateway(std::vector<Answer>(11, Answer::RefuseId));
  auto client = rt.block_on(connect_ibkr(rt, at(gw)));
  ASSERT_FALSE(client);
  EXPECT_THAT(client.error().text, HasSubstr("326"));
  EXPECT_EQ(gw.connections(), 10u);
  EXPECT_EQ(log.count_containing("info Connecting to IBKR"), 10u);
  EXPECT_EQ(log.count_containing(" in use, trying "), 9u);
  // Ids run from 1100 on the first attempt to 1100 + 9 = 1109 on the tenth.
  EXPECT_TRUE(log.has(connecting(gw.address(), 1109, 10)));
  // After the last refusal no further id is announced, hence nine "trying" lines for ten attempts.
  EXPECT_FALSE(log.has(in_use(1109)));
}

TEST(IbkrConnect, OtherFailuresEndOnTheirAttempt) {
  runtime::Runtime rt;
  {
    IbkrLog log;
    // The second answer would let a retry succeed, so the failed result and the single connection
    // show that error 502 is not retried.
    auto gw = gateway({Answer::RefuseOther, Answer::Accept});
    auto client = rt.block_on(connect_ibkr(rt, at(gw)));
    ASSERT_FALSE(client);
    EXPECT_THAT(client.error().text, HasSubstr("502"));
    EXPECT_EQ(gw.connections(), 1u);
    EXPECT_THAT(log.lines(), ElementsAreArray({connecting(gw.address(), 1100, 1)}));
  }
  {
    IbkrLog log;
    // The host stays unset, so the expected address also covers the loopback fallback.
    ClientConfig c;
    c.ibkr_port = static_cast<std::uint16_t>(testkit::tws::unused_port());
    auto client = rt.block_on(connect_ibkr(rt, c));
    ASSERT_FALSE(client);
    EXPECT_THAT(client.error().text, HasSubstr("Connection refused"));
    EXPECT_THAT(log.lines(), ElementsAreArray({connecting("127.0.0.1:" + std::to_string(*c.ibkr_port), 1100, 1)}));
  }
}

TEST(IbkrConnect, DefaultsAreTheLocalGatewayPort) {
  // With a real listener on the default port the connect might succeed or fail differently, so the
  // test needs that port free.
  if (testkit::tws::listening_on_loopback(4001)) GTEST_SKIP() << "a gateway listens on 127.0.0.1:4001";
  IbkrLog log;
  runtime::Runtime rt;
  auto client = rt.block_on(connect_ibkr(rt, ClientConfig()));
  ASSERT_FALSE(client);
  EXPECT_THAT(log.lines(), ElementsAreArray({connecting("127.0.0.1:4001", 1100, 1)}));
}

TEST(IbkrConnect, AGatewayThatNeverAnswersEndsTheConnectAtTheTimeLimit) {
  runtime::Runtime rt;
  FakeTwsGateway gw([](FakeTwsSession& s) {
    if (s.read_handshake()) (void)s.read_message();  // silent until the client hangs up
  });
  // The short limit keeps the test quick; the error text must quote it, and the single connection
  // below shows that a timeout is not followed by another id.
  auto client = rt.block_on(connect_ibkr(rt, at(gw), 300ms));
  ASSERT_FALSE(client);
  EXPECT_THAT(client.error().text, HasSubstr("within 300 ms"));
  EXPECT_EQ(gw.connections(), 1u);
}

}  // namespace
}  // namespace orvane::depthscope
