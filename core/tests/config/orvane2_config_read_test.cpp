/*
 * Covers reading the current configuration from TOML: which spellings of each section are
 * accepted, which are refused, what the defaults are, and how deep a document may nest. Cases are
 * short fragments that document() completes with a broker table. Accepted cases start from the
 * defaults, apply a small edit and compare whole configurations, so a change in an unrelated field
 * also fails. The nesting test feeds the same text to the legacy reader and expects the same
 * refusal from both.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "config_printers.hpp"
#include "core/config/legacy_config.hpp"
#include "core/config/orvane2_config.hpp"

namespace orvane::core {
namespace {

constexpr const char* kBroker = "[broker]\nbase_url = \"https://dx.example\"\n";

// The expected counterpart of kBroker; the URL in both has to stay the same or the accepted cases
// fail.
Orvane2Config with_broker() {
  Orvane2Config config;
  config.broker.base_url = "https://dx.example";
  return config;
}

struct ReadCase {
  const char* name;
  std::string toml;  // before a [broker] table unless it starts with '!'
  std::function<void(Orvane2Config&)> expect;  // applied to the defaults with that broker
};

// The broker table goes last so that top-level keys in the fragment are not swallowed by it. A
// leading '!' is cut off and nothing is added: "!" alone gives an empty document, and "!theme =
// 1\n..." has to bring its own broker table if it needs one.
std::string document(const std::string& toml) {
  if (!toml.empty() && toml.front() == '!') return toml.substr(1);
  return toml + "\n" + kBroker;
}

class ReadsAs : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ReadsAs, Case) {
  const ReadCase& c = GetParam();
  auto read = Orvane2Config::from_toml(document(c.toml));
  ASSERT_TRUE(read) << read.error();
  Orvane2Config expected = with_broker();
  c.expect(expected);
  EXPECT_EQ(*read, expected);
}

// A section may be a table, an inline table or an array by position; missing positions keep their
// defaults and surplus ones are skipped. Values are not range checked, trimmed or changed in case:
// depth 0 and 500, " day " and "QUIC" arrive as written. An empty theme is a set value, different
// from no theme.
INSTANTIATE_TEST_SUITE_P(
    Sections, ReadsAs,
    ::testing::Values(
        ReadCase{"OnlyBroker", "", [](Orvane2Config&) {}},
        ReadCase{"TopLevelValuesBeforeTheTable",
                 "!theme = \"dark\"\nhotkeys = []\n[broker]\nbase_url = \"https://dx.example\"\n",
                 [](Orvane2Config& c) {
                   c.theme = "dark";
                   c.hotkeys.clear();
                 }},
        ReadCase{"EmptyThemeIsSet", "!theme = \"\"\n[broker]\nbase_url = \"https://dx.example\"\n",
                 [](Orvane2Config& c) { c.theme = ""; }},
        ReadCase{"L2TableKeyByKey",
                 "[l2]\ndepth = 25\nprotocol = \"ws\"\nremote = \"wss://r\"\nquic_url = \"quic://q:1\"\n"
                 "luld_enabled = true\ntunnel_quic_url = \"quic://t:2\"\ntunnel_ibkr_host = \"gw:4002\"\n"
                 "broker_tunnel = true\nmarket_data_source = \"broker\"\n",
                 [](Orvane2Config& c) {
                   // The members are filled in declaration order, with luld_enabled between the
                   // two QUIC addresses. Each address has its own value, so mixing up two keys
                   // would show.
                   c.l2 = {25, "ws", "wss://r", "quic://q:1", true, "quic://t:2", "gw:4002", true, "broker"};
                 }},
        ReadCase{"L2DepthZeroAndFiveHundredUnchecked", "[l2]\ndepth = 0\n",
                 [](Orvane2Config& c) { c.l2.depth = 0; }},
        ReadCase{"L2DepthFiveHundred", "l2 = { depth = 500 }\n", [](Orvane2Config& c) { c.l2.depth = 500; }},
        ReadCase{"QuicUrlDoesNotMoveTheTunnelDefault", "[l2]\nquic_url = \"quic://mine:9\"\n",
                 [](Orvane2Config& c) { c.l2.quic_url = "quic://mine:9"; }},
        ReadCase{"ProtocolKeptAsWritten", "[l2]\nprotocol = \"QUIC\"\n",
                 [](Orvane2Config& c) { c.l2.protocol = "QUIC"; }},
        ReadCase{"L2ByPosition", "l2 = [5, \"ws\"]\n",
                 [](Orvane2Config& c) {
                   // Only the first two positions are given; the remaining fields of the section
                   // stay at their defaults.
                   c.l2.depth = 5;
                   c.l2.protocol = "ws";
                 }},
        ReadCase{"L2EmptyArrayIsDefaults", "l2 = []\n", [](Orvane2Config&) {}},
        ReadCase{"ElementsBeyondTheLastKeySkipped", "debug = [\"/tmp/d.log\", 1, true]\n",
                 [](Orvane2Config& c) { c.debug.log_file = "/tmp/d.log"; }},
        ReadCase{"UiTable", "[ui]\ntheme = \"light\"\nsplash_timeout_secs = 0\nauto_connect_broker = true\n",
                 [](Orvane2Config& c) { c.ui = {"light", 0, true}; }},
        ReadCase{"UiByPosition", "ui = [\"\", 7]\n", [](Orvane2Config& c) { c.ui = {"", 7, false}; }},
        ReadCase{"OrdersIntegersBecomeFloats",
                 "[orders]\ndefault_quantity = 2\nclose_price_offset = -3\ndefault_price_offset = 0.25\n",
                 [](Orvane2Config& c) {
                   // Integers are accepted where a float is expected, while the reverse is refused
                   // further down (depth = 10.0).
                   c.orders.default_quantity = 2.0;
                   c.orders.close_price_offset = -3.0;
                   c.orders.default_price_offset = 0.25;
                 }},
        ReadCase{"OrdersByPosition", "orders = [\"market\", 100, \"GTC\", 0.1, \"stop\", 0.2]\n",
                 [](Orvane2Config& c) { c.orders = {"market", 100.0, "GTC", 0.1, "stop", 0.2}; }},
        ReadCase{"UnknownKeysAndTablesSkipped",
                 "extra = 1\n[l2]\ndepth = 12\nbogus = \"x\"\n[plugins]\nanything = [1, {a = 2}]\n",
                 [](Orvane2Config& c) { c.l2.depth = 12; }},
        ReadCase{"TextsNotTrimmed", "[orders]\ndefault_tif = \" day \"\n",
                 [](Orvane2Config& c) { c.orders.default_tif = " day "; }}),
    [](const auto& info) { return std::string(info.param.name); });

struct FailCase {
  const char* name;
  std::string toml;  // before a [broker] table unless it starts with '!'
};

class FailsToRead : public ::testing::TestWithParam<FailCase> {};

TEST_P(FailsToRead, Case) {
  auto read = Orvane2Config::from_toml(document(GetParam().toml));
  EXPECT_FALSE(read);
}

// Several cases depend on what document() adds: "BrokerTableTwice" fails because a second [broker]
// follows, and "!" fails because none does. One bad value refuses the whole document, even if
// other sections are valid, so no partly filled configuration comes back.
INSTANTIATE_TEST_SUITE_P(
    Rules, FailsToRead,
    ::testing::Values(FailCase{"Empty", "!"}, FailCase{"NoBrokerWithValidSections", "![l2]\ndepth = 10\n[ui]\n"},
                      FailCase{"SyntaxError", "[l2\n"}, FailCase{"KeyDefinedTwice", "[l2]\ndepth = 1\ndepth = 2\n"},
                      FailCase{"TableDefinedTwice", "[ui]\n[ui]\n"},
                      FailCase{"BrokerTableTwice", "[broker]\nbase_url = \"\"\n"},
                      FailCase{"DepthFloat", "[l2]\ndepth = 10.0\n"}, FailCase{"DepthNegative", "[l2]\ndepth = -1\n"},
                      FailCase{"DepthString", "[l2]\ndepth = \"10\"\n"},
                      FailCase{"DepthWrongInPositionalForm", "l2 = [\"10\"]\n"},
                      FailCase{"SplashFloat", "[ui]\nsplash_timeout_secs = 1.5\n"},
                      FailCase{"BooleanAsInteger", "[l2]\nluld_enabled = 1\n"},
                      FailCase{"TextAsInteger", "[l2]\nprotocol = 4\n"},
                      FailCase{"QuantityAsString", "[orders]\ndefault_quantity = \"1\"\n"},
                      FailCase{"QuantityAsDate", "[orders]\ndefault_quantity = 2024-01-01\n"},
                      FailCase{"LogFileAsBoolean", "debug = { log_file = false }\n"},
                      FailCase{"UiThemeAsInteger", "[ui]\ntheme = 1\n"},
                      FailCase{"SectionAsBoolean", "ui = true\n"}, FailCase{"SectionAsString", "orders = \"x\"\n"},
                      FailCase{"SectionAsInteger", "debug = 3\n"}, FailCase{"SectionAsFloat", "l2 = 1.5\n"},
                      FailCase{"ThemeAsInteger", "!theme = 1\n[broker]\nbase_url = \"\"\n"},
                      FailCase{"ThemeAsTable", "[theme]\n"},
                      FailCase{"InvalidUtf8", "[l2]\nprotocol = \"\xff\"\n"},
                      FailCase{"OneBadSectionSpoilsTheRest", "[l2]\ndepth = 30\n[ui]\nauto_connect_broker = \"yes\"\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// The accepted cases above build on default values without naming them; here they are fixed as
// literals, apart from the market data addresses, which the next test checks by shape.
TEST(SectionDefaults, MatchTheDocumentedValues) {
  const Orvane2Config config;
  EXPECT_EQ(config.broker, BrokerConfig{});
  EXPECT_EQ(config.broker.broker_type, BrokerType::DxTrade);
  EXPECT_EQ(config.broker.base_url, "");
  EXPECT_EQ(config.hotkeys, default_hotkeys());
  EXPECT_EQ(config.theme, std::nullopt);
  EXPECT_EQ(config.l2.depth, 10u);
  EXPECT_EQ(config.l2.protocol, "quic");
  // The two addresses start out equal but are separate values: setting quic_url does not move the
  // tunnel address.
  EXPECT_EQ(config.l2.tunnel_quic_url, config.l2.quic_url);
  EXPECT_EQ(config.l2.tunnel_ibkr_host, "");
  EXPECT_EQ(config.l2.market_data_source, "ibkr");
  EXPECT_FALSE(config.l2.luld_enabled);
  EXPECT_FALSE(config.l2.broker_tunnel);
  EXPECT_EQ(config.ui, (UiConfig{std::nullopt, 60, false}));
  EXPECT_EQ(config.orders, (OrderConfig{"limit", 1.0, "DAY", 0.0, "limit", 0.0}));
  EXPECT_EQ(config.debug.log_file, "./orvane2-debug.log");
}

TEST(SectionDefaults, MarketDataUrlsAreBuiltFromOneHost) {
  const std::string remote = default_l2_remote_url();
  const std::string quic = default_l2_quic_url();
  ASSERT_EQ(remote.rfind("wss://", 0), 0u) << remote;
  ASSERT_EQ(quic.rfind("quic://", 0), 0u) << quic;
  const std::string host = remote.substr(6, remote.size() - 6 - std::string("/api/ws/l2").size());
  EXPECT_EQ(remote, "wss://" + host + "/api/ws/l2");
  EXPECT_EQ(host.find(':'), std::string::npos) << "the websocket URL has no port";
  EXPECT_EQ(quic, "quic://" + host + ":4433");
}

// toml++ builds one table per level of a dotted key or a header, recursing as it goes: a file nested some
// thousands of levels deep took the start-up down. It is refused before it is parsed, wherever the levels come
// from; what only looks deep (dots and brackets in texts and comments, levels side by side) still reads.
TEST(NestingLimit, DeepFilesAreRefusedBeforeTheyAreParsed) {
  const auto repeat = [](const std::string& unit, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += unit;
    return out;
  };
  struct Case {
    const char* what;
    std::string toml;
    std::string refusal;  // empty: it reads
  };
  const std::string deepest = "nested deeper than 64 levels at line ";
  const std::vector<Case> cases{
      {"a dotted key 32,000 segments deep", repeat("a.", 31'999) + "a = 1\n" + kBroker, deepest + "1"},
      {"a table header 200,000 deep", std::string(kBroker) + "\n[" + repeat("a.", 199'999) + "a]\n", deepest + "4"},
      {"an array of tables' header", std::string(kBroker) + "[[" + repeat("a.", 99) + "a]]\n", deepest + "3"},
      {"inline tables inside each other", "x = " + repeat("{a = ", 100) + "1" + repeat("}", 100) + "\n" + kBroker,
       deepest + "1"},
      {"arrays inside each other", "x = " + repeat("[", 100) + repeat("]", 100) + "\n" + kBroker, deepest + "1"},
      {"a deep key under a deep header",
       std::string(kBroker) + "[" + repeat("a.", 39) + "a]\n" + repeat("b.", 30) + "b = 1\n", deepest + "4"},
      {"64 levels in all", std::string(kBroker) + "[" + repeat("a.", 31) + "a]\n" + repeat("b.", 31) + "b = 1\n", ""},
      {"dots in texts, keys and comments",
       "x = \"" + repeat("a.", 200) + "\"\n\"" + repeat("b.", 200) + "\" = 'c.[{'\n# " + repeat("d.", 200) +
           "\ny = 1.5\nz = [" + repeat("1.5, ", 200) + "]\n" + kBroker,
       ""},
      {"a header inside a multi-line text", "x = \"\"\"\n[" + repeat("a.", 200) + "a]\n\\\"\"\"\n\"\"\"\"\n" + kBroker,
       ""},
      {"many shallow tables", "[t]\nk = {a = [1, {b = 2}]}\n" + repeat("[[h]]\nk = 1\n", 500) + kBroker, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto read = Orvane2Config::from_toml(c.toml);
    // A successful read is turned into an empty string, so one exact comparison covers both
    // outcomes and prints an unexpected error in full.
    EXPECT_EQ(read ? std::string() : read.error(), c.refusal);
    auto legacy = Config::from_toml(c.toml);
    EXPECT_EQ(legacy ? std::string() : legacy.error(), c.refusal);
  }
}

}  // namespace
}  // namespace orvane::core
