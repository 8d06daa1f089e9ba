/*
 * Checks parse_url from both sides: accepted URLs are compared with a whole expected Endpoint, and
 * malformed or unsupported ones must give an error.
 */
#include "net/websocket/url.hpp"

#include <gtest/gtest.h>

namespace orvane::net::websocket {
namespace {

TEST(ParseUrl, TakesApartWhatConnectingNeeds) {
  struct Case {
    const char* url;
    Endpoint expected;
  };
  const Case cases[] = {
      {"wss://trade.example.com/client/connector?a=1&b=%2F",
       {true, "trade.example.com", "443", "trade.example.com", "/client/connector?a=1&b=%2F", false}},
      {"ws://127.0.0.1:8080", {false, "127.0.0.1", "8080", "127.0.0.1:8080", "/", true}},
      {"WSS://h:443/x#frag", {true, "h", "443", "h:443", "/x", false}},
      {"ws://h?only=query", {false, "h", "80", "h", "/?only=query", false}},
      {"wss://[::1]:9443/s", {true, "::1", "9443", "[::1]:9443", "/s", true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto ep = parse_url(c.url);
    // Ends the test on failure, because the next line dereferences the result.
    ASSERT_TRUE(ep) << ep.error().message;
    EXPECT_EQ(*ep, c.expected);
  }
}

TEST(ParseUrl, RefusesWhatItCannotConnectTo) {
  for (const char* url : {"https://h/", "h/path", "ws://", "ws://:80/", "ws://h:0/", "ws://h:65536/", "ws://h:8o/",
                          "ws://user@h/", "wss://[::1/"}) {
    SCOPED_TRACE(url);
    EXPECT_FALSE(parse_url(url));
  }
}

}  // namespace
}  // namespace orvane::net::websocket
