#include "depthscope/clients/service_commands.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "depthscope/clients/quic_url.hpp"

namespace orvane::depthscope {
namespace {

TEST(ServiceCommands, LinesAreCompactJsonInKeyOrderWithOneLineFeed) {
  EXPECT_EQ(auth_line(""), "{\"action\":\"auth\",\"api_key\":\"\"}\n");
  EXPECT_EQ(auth_line("k\"e\\y\n"), "{\"action\":\"auth\",\"api_key\":\"k\\\"e\\\\y\\n\"}\n");
  EXPECT_EQ(subscribe_line("AAPL", false), "{\"action\":\"subscribe\",\"symbol\":\"AAPL\"}\n");
  EXPECT_EQ(subscribe_line("AAPL", true), "{\"action\":\"subscribe_l1\",\"symbol\":\"AAPL\"}\n");
  EXPECT_EQ(subscribe_luld_line("BRK.B"), "{\"action\":\"subscribe_luld\",\"symbol\":\"BRK.B\"}\n");
  EXPECT_EQ(set_depth_line("AAPL", 25), "{\"action\":\"set_depth\",\"symbol\":\"AAPL\",\"depth\":25}\n");
  // Ill-formed UTF-8 from a setting is replaced, not a throw out of the client task.
  EXPECT_EQ(subscribe_line("A\xff", false), "{\"action\":\"subscribe\",\"symbol\":\"A\xef\xbf\xbd\"}\n");
}

TEST(ServiceCommands, AuthReplyNeedsTheQuotedOkAndNoJsonRefusal) {
  struct Case {
    const char* reply;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {R"({"type":"auth","status":"ok"})", true},
      {R"({"ok":true})", true},
      {R"({"result":{"state":"ok"},"extra":[1,2]})", true},
      {"\"ok\"\r", true},  // a carriage return stays part of the line and does not hurt
      {R"(not json but "ok")", true},
      {"ok", false},
      {"", false},
      {R"({"status":"error","message":"not ok"})", false},
      {R"({"ok":false})", false},  // holds the quoted word, yet says no
      {R"({"ok":false,"status":"ok"})", false},
  };
  for (const Case& c : cases) EXPECT_EQ(auth_reply_accepted(c.reply), c.accepted) << c.reply;
}

TEST(ServiceCommands, ServiceReplyNeedsTheQuotedConnectedAndNoJsonRefusal) {
  struct Case {
    const char* reply;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {R"({"status":"connected"})", true},
      {R"({"connected":true})", true},
      {R"(not json but "connected")", true},
      {"connected", false},
      {R"({"status":"no such service"})", false},
      {R"({"connected":false,"error":"gateway down"})", false},  // holds the quoted word, yet says no
      {R"({"connected":false,"status":"connected"})", false},
      // Only the member of the reply's own word counts.
      {R"({"ok":false,"status":"connected"})", true},
  };
  for (const Case& c : cases) EXPECT_EQ(service_reply_accepted(c.reply), c.accepted) << c.reply;
}

// A reply nested deeper than any real one cannot be read, so it cannot be seen to say yes: refused, however deep,
// and read as usual when shallow.
TEST(ServiceCommands, ADeepReplyIsRefusedWhetherOrNotItHoldsTheWord) {
  for (const std::size_t depth : {100, 10'000, 1'000'000}) {
    const std::string nest = std::string(depth, '[') + std::string(depth, ']');
    EXPECT_FALSE(auth_reply_accepted(R"({"ok":false,"x":)" + nest + "}")) << depth;
    EXPECT_FALSE(service_reply_accepted(R"({"connected":false,"x":)" + nest + "}")) << depth;
    EXPECT_EQ(auth_reply_accepted(R"({"status":"ok","x":)" + nest + "}"), depth == 100) << depth;
  }
}

TEST(QuicUrl, LiteralsNamesAndTheirErrors) {
  struct Case {
    const char* url;
    const char* host;  // empty: an error
    bool literal;
    std::uint16_t port;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"quic://127.0.0.1:4433", "127.0.0.1", true, 4433, ""},
      {"quic://[::1]:4433", "::1", true, 4433, ""},
      {"quic://md.example.com:4433", "md.example.com", false, 4433, ""},
      {"quic://localhost:0", "localhost", false, 0, ""},
      {"https://md.example.com:4433", "", false, 0, "QUIC URL must start with quic://"},
      {"quic://md.example.com", "", false, 0, "QUIC URL must include port: md.example.com"},
      {"quic://md.example.com:http", "", false, 0, "Invalid port 'http': invalid digit found in string"},
      {"quic://md.example.com:65536", "", false, 0, "Invalid port '65536': number too large to fit in target type"},
      {"quic://md.example.com:", "", false, 0, "Invalid port '': cannot parse integer from empty string"},
      {"quic://[::1]", "", false, 0, "Invalid port '1]': invalid digit found in string"},
      // The errors above quote the URL, and their log lines would carry a line break in it.
      {"quic://md.example.com\r\nINFO forged:4433", "", false, 0,
       "QUIC URL holds a carriage return (0x0D) at position 22"},
      {"quic://md.exa\x1bmple.com:4433", "", false, 0, "QUIC URL holds a control character (0x1B) at position 14"},
  };
  for (const Case& c : cases) {
    auto t = parse_quic_url(c.url);
    if (*c.host == '\0') {
      ASSERT_FALSE(t) << c.url;
      EXPECT_EQ(t.error(), c.error) << c.url;
      continue;
    }
    ASSERT_TRUE(t) << c.url << ": " << t.error();
    EXPECT_EQ(t->host, c.host) << c.url;
    EXPECT_EQ(t->server_name, c.host) << c.url;
    EXPECT_EQ(t->address.has_value(), c.literal) << c.url;
    EXPECT_EQ(t->port, c.port) << c.url;
  }
}

}  // namespace
}  // namespace orvane::depthscope
