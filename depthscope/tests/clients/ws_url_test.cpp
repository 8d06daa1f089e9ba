#include "depthscope/clients/ws_url.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace orvane::depthscope {
namespace {

TEST(WsConnectionUrl, KeyBecomesTheApiKeyParameter) {
  struct Case {
    const char* server_url;
    std::optional<std::string> key;
    const char* want;
  };
  const Case cases[] = {
      {"wss://md.test/api/ws/l2", "k1", "wss://md.test/api/ws/l2?api_key=k1"},
      {"wss://md.test/api/ws/l2?region=us", "k1", "wss://md.test/api/ws/l2?region=us&api_key=k1"},
      // A question mark anywhere counts as a query.
      {"ws://md.test/a?b/c", "k1", "ws://md.test/a?b/c&api_key=k1"},
      {"wss://md.test/api/ws/l2", std::nullopt, "wss://md.test/api/ws/l2"},
      {"wss://md.test/api/ws/l2?region=us", std::nullopt, "wss://md.test/api/ws/l2?region=us"},
      {"wss://md.test/api/ws/l2", "", "wss://md.test/api/ws/l2?api_key="},
      // What would end the parameter, start a fragment, read as a blank or leave ASCII is escaped.
      {"wss://md.test/api/ws/l2", "a&b=c#d+e f/g?h%i\xc3\xa9", "wss://md.test/api/ws/l2?api_key=a%26b%3Dc%23d%2Be%20f%2Fg%3Fh%25i%C3%A9"},
      {"wss://md.test/api/ws/l2", "Az09-._~", "wss://md.test/api/ws/l2?api_key=Az09-._~"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ws_connection_url(c.server_url, c.key), c.want) << c.server_url << " key " << c.key.value_or("(none)");
  }
}

}  // namespace
}  // namespace orvane::depthscope
