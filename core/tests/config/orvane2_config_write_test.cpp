/*
 * Checks the TOML that configurations are written as, both as exact text and by reading it back.
 * Most tests go through written(), which turns a configuration into text, and then either search
 * that text or hand it to Orvane2Config::from_toml and compare. The rules they hold are that the
 * login is never written, unset optionals are left out, and texts and floats come back unchanged
 * unless the text was not valid UTF-8. A value that TOML cannot hold makes writing fail. The last
 * test covers the legacy layout.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "core/config/legacy_config.hpp"
#include "config_printers.hpp"
#include "core/config/orvane2_config.hpp"

namespace orvane::core {
namespace {

// ASSERT macros need a function returning void, so a failure is recorded with EXPECT and an empty
// string is returned. The test is already marked as failed then, whatever the caller does with the
// text.
std::string written(const Orvane2Config& config) {
  auto text = config.to_toml();
  EXPECT_TRUE(text) << text.error();
  return text ? *text : std::string();
}

TEST(ConfigWriting, DefaultConfigHasEveryKey) {
  // Theme, account id, gateway address and client id are unset by default and therefore absent.
  // The text is a format string: {1} is used twice because both QUIC addresses share a default,
  // and a literal brace added here would have to be doubled.
  const std::string expected = fmt::format(
      R"([broker]
broker_type = "dxtrade"
base_url = ""

[account]
allow_live = false

[[hotkeys]]
key = "Shift+!"
action = "limit_buy"
quantity = 1.0

[[hotkeys]]
key = "Shift+@"
action = "limit_buy"
quantity = 2.0

[[hotkeys]]
key = "Alt+1"
action = "limit_sell"
quantity = 1.0
price_offset = 0.05

[[hotkeys]]
key = "Alt+2"
action = "limit_sell"
quantity = 2.0
price_offset = 0.05

[[hotkeys]]
key = "Shift+C"
action = "close_half"

[[hotkeys]]
key = "Shift+X"
action = "close_position"

[l2]
depth = 10
protocol = "quic"
remote = "{0}"
quic_url = "{1}"
luld_enabled = false
tunnel_quic_url = "{1}"
tunnel_ibkr_host = ""
broker_tunnel = false
market_data_source = "ibkr"

[ui]
splash_timeout_secs = 60
auto_connect_broker = false

[orders]
default_order_type = "limit"
default_quantity = 1.0
default_tif = "DAY"
default_price_offset = 0.0
close_order_type = "limit"
close_price_offset = 0.0

[debug]
log_file = "./orvane2-debug.log"
)",
      default_l2_remote_url(), default_l2_quic_url());
  EXPECT_EQ(written(Orvane2Config{}), expected);
}

// Gives the fields values unlike their defaults, with quotes and backslashes among them, so that a
// dropped or swapped field shows in the exact text and in the round trip.
Orvane2Config full_config() {
  Orvane2Config config;
  config.broker.broker_type = BrokerType::Ibkr;
  config.broker.base_url = "https://dx.example/";
  config.broker.gateway_address = "10.0.0.5:4002";
  config.broker.client_id = 17;
  config.broker.username = "never-written";
  config.broker.password = "never-written";
  config.account = {"U123", true};
  // An empty list has to be written as "hotkeys = []"; if it were left out, reading the file again
  // would bring the default bindings back.
  config.hotkeys.clear();
  config.theme = "midnight \"blue\"";
  config.l2 = {30, "ws", "wss://md/ws", "quic://md:1", true, "quic://tunnel:2", "gw.internal", true, "broker"};
  config.ui = {"light", 0, true};
  config.orders = {"market", 2.0, "GTC", 0.05, "stop", -1.5};
  config.debug.log_file = "C:\\logs\\orvane.log";
  return config;
}

// Plain top-level values must precede the first header, because TOML assigns a key after a header
// to that table. An empty hotkeys list is such a value and moves to the top, whereas a filled one
// is written as [[hotkeys]] tables after [account].
TEST(ConfigWriting, FullConfigPlainValuesFirstAndOptionalKeysWhenSet) {
  EXPECT_EQ(written(full_config()), R"(hotkeys = []
theme = "midnight \"blue\""

[broker]
broker_type = "ibkr"
base_url = "https://dx.example/"
gateway_address = "10.0.0.5:4002"
client_id = 17

[account]
id = "U123"
allow_live = true

[l2]
depth = 30
protocol = "ws"
remote = "wss://md/ws"
quic_url = "quic://md:1"
luld_enabled = true
tunnel_quic_url = "quic://tunnel:2"
tunnel_ibkr_host = "gw.internal"
broker_tunnel = true
market_data_source = "broker"

[ui]
theme = "light"
splash_timeout_secs = 0
auto_connect_broker = true

[orders]
default_order_type = "market"
default_quantity = 2.0
default_tif = "GTC"
default_price_offset = 0.05
close_order_type = "stop"
close_price_offset = -1.5

[debug]
log_file = "C:\\logs\\orvane.log"
)");
}

TEST(ConfigWriting, RoundTripsEveryWrittenField) {
  Orvane2Config expected = full_config();
  expected.broker.username.reset();  // the login is never written
  expected.broker.password.reset();
  auto read = Orvane2Config::from_toml(written(full_config()));
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, expected);

  auto defaults = Orvane2Config::from_toml(written(Orvane2Config{}));
  ASSERT_TRUE(defaults) << defaults.error();
  EXPECT_EQ(*defaults, Orvane2Config{});
}

// Writing starts from the parsed fields, not from the old text, so comments and unknown keys do
// not survive.
TEST(ConfigWriting, KeysThatAreNotFieldsAreDropped) {
  auto read = Orvane2Config::from_toml(
      "# a comment\nextra = 1\n[broker]\nbase_url = \"u\"\nallow_live = true\n[plugins]\nx = 1\n"
      "[l2]\nbogus = 2\n");
  ASSERT_TRUE(read) << read.error();
  const std::string text = written(*read);
  for (const char* gone : {"comment", "extra", "plugins", "bogus", "x = 1"}) {
    EXPECT_EQ(text.find(gone), std::string::npos) << gone;
  }
  // allow_live stood under [broker], where it is not a field; it must not reach the account
  // section, which keeps false.
  EXPECT_EQ(text.find("allow_live = true"), std::string::npos);
}

TEST(ConfigWriting, PositionalSectionsComeBackAsTables) {
  auto read = Orvane2Config::from_toml("l2 = [5, \"ws\"]\n[broker]\nbase_url = \"u\"\n");
  ASSERT_TRUE(read) << read.error();
  const std::string text = written(*read);
  // The check runs on into "remote = " to show that a key not given by position is written out
  // with its default.
  EXPECT_NE(text.find("[l2]\ndepth = 5\nprotocol = \"ws\"\nremote = "), std::string::npos) << text;
  EXPECT_NE(text.find("market_data_source = \"ibkr\"\n"), std::string::npos) << text;
}

struct TextCase {
  const char* name;
  // A std::string and not a C string, because one case contains a NUL character.
  std::string value;
};

class TextsRoundTrip : public ::testing::TestWithParam<TextCase> {};

// Puts the same text into a top-level value, a section and a list of tables, so the escaping is
// tested in each of these places.
TEST_P(TextsRoundTrip, Case) {
  Orvane2Config config;
  config.theme = GetParam().value;
  config.l2.tunnel_ibkr_host = GetParam().value;
  config.hotkeys = {{GetParam().value, GetParam().value, std::nullopt, std::nullopt}};
  auto read = Orvane2Config::from_toml(written(config));
  ASSERT_TRUE(read) << read.error() << "\n" << written(config);
  EXPECT_EQ(*read, config);
}

// The length of 20 is given explicitly, since otherwise the string would end at the embedded NUL
// after "nul". "TomlLookalike" holds a triple quote and a [broker] header, which would end the
// text early or open a second table if left unescaped.
INSTANTIATE_TEST_SUITE_P(
    Escaping, TextsRoundTrip,
    ::testing::Values(TextCase{"Empty", ""}, TextCase{"Quotes", "say \"hi\" 'there'"},
                      TextCase{"Backslashes", "C:\\path\\to\\"}, TextCase{"NewlinesAndTabs", "a\nb\r\nc\td"},
                      TextCase{"ControlCharacters", std::string("nul\0 bell\a esc\x1b del\x7f", 20)},
                      TextCase{"NonAscii", "Żółw — ✓ 🐢"}, TextCase{"TomlLookalike", "\"\"\"\n[broker]\nx = 1"}),
    [](const auto& info) { return std::string(info.param.name); });

// Each bad byte becomes its own U+FFFD (EF BF BD): two for ff and fe, three for ed a0 80, which is
// an encoded surrogate and not valid in UTF-8.
TEST(ConfigWriting, IllFormedUtf8IsReplacedSoTheFileStillLoads) {
  Orvane2Config config;
  config.theme = "bad\xff\xfe text \xed\xa0\x80";
  auto read = Orvane2Config::from_toml(written(config));
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->theme, "bad\xEF\xBF\xBD\xEF\xBF\xBD text \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
}

class FloatsRoundTrip : public ::testing::TestWithParam<double> {};

TEST_P(FloatsRoundTrip, Case) {
  Orvane2Config config;
  config.orders.default_quantity = GetParam();
  config.hotkeys = {{"K", "a", GetParam(), GetParam()}};
  auto read = Orvane2Config::from_toml(written(config));
  ASSERT_TRUE(read) << read.error() << "\n" << written(config);
  // NaN differs from itself, so neither the values nor the bindings that hold it can be compared
  // with ==.
  if (std::isnan(GetParam())) {
    EXPECT_TRUE(std::isnan(read->orders.default_quantity));
  } else {
    EXPECT_EQ(read->orders.default_quantity, GetParam());
    // 0.0 == -0.0 is true, so a lost minus sign would pass the comparison above.
    EXPECT_EQ(std::signbit(read->orders.default_quantity), std::signbit(GetParam()));
    EXPECT_EQ(read->hotkeys, config.hotkeys);
  }
}

// 0.1 and 1.0 / 3.0 need enough digits to come back as the same double; the smallest denormal, the
// largest double and the infinities cover the ends of the range.
INSTANTIATE_TEST_SUITE_P(Digits, FloatsRoundTrip,
                         ::testing::Values(0.0, -0.0, 1.0, 100.0, 0.1, 0.05, 1.0 / 3.0, 1e-7, 1e16, 1e300, -2.5e-300,
                                           std::numeric_limits<double>::denorm_min(),
                                           std::numeric_limits<double>::max(),
                                           std::numeric_limits<double>::infinity(),
                                           -std::numeric_limits<double>::infinity(),
                                           std::numeric_limits<double>::quiet_NaN()));

// A bare "2" would be a TOML integer. The exponent in "1e+16" already marks a float, so no decimal
// point is added there.
TEST(ConfigWriting, WholeFloatsKeepTheirDecimalPoint) {
  Orvane2Config config;
  config.orders.default_quantity = 2;
  config.orders.close_price_offset = 1e16;
  const std::string text = written(config);
  EXPECT_NE(text.find("default_quantity = 2.0\n"), std::string::npos) << text;
  EXPECT_NE(text.find("close_price_offset = 1e+16\n"), std::string::npos) << text;
}

// TOML integers are read as signed 64-bit values, so the largest unsigned depth would give a file
// that cannot be loaded. The error names the key, and the largest signed value,
// 9223372036854775807, still makes the round trip.
TEST(ConfigWriting, UnsignedBeyondTomlIntegersFailsInsteadOfWritingAnUnreadableFile) {
  Orvane2Config config;
  config.l2.depth = std::numeric_limits<std::uint64_t>::max();
  auto text = config.to_toml();
  ASSERT_FALSE(text);
  EXPECT_NE(text.error().find("depth"), std::string::npos) << text.error();

  config.l2.depth = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  auto largest = config.to_toml();
  ASSERT_TRUE(largest);
  auto read = Orvane2Config::from_toml(*largest);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->l2.depth, config.l2.depth);
}

// The set login must not show up in the text. The theme is a plain value and so stands above the
// first header, and debug_log appears only because it is set.
TEST(LegacyWriting, ThemeThenBrokerAccountTuiAndHotkeys) {
  Config legacy;
  legacy.broker.base_url = "https://dx";
  legacy.broker.username = "me";
  legacy.broker.password = "pw";
  legacy.theme = "dark";
  legacy.tui.debug_log = "tui.log";
  legacy.hotkeys = {{"F1", "buy", 1.0, std::nullopt}};
  auto text = legacy.to_toml();
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, R"(theme = "dark"

[broker]
broker_type = "dxtrade"
base_url = "https://dx"

[account]
allow_live = false

[tui]
refresh_ms = 100
debug_log = "tui.log"

[[hotkeys]]
key = "F1"
action = "buy"
quantity = 1.0
)");
}

}  // namespace
}  // namespace orvane::core
