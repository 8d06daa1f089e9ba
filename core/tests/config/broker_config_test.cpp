/*
 * Checks how the broker and account sections travel between TOML text and their structs. Reading
 * goes through Orvane2Config::from_toml, with one table of texts that must give exact structs and
 * another of texts that must be refused. Writing calls to_toml on the section itself and compares
 * the whole text, so key order and left-out keys count too. The expected structs come from one
 * small builder shared by the read and write tables.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "core/config/broker_config.hpp"
#include "config_printers.hpp"
#include "core/config/orvane2_config.hpp"

namespace orvane::core {
namespace {

// One text and the two sections it must produce. An account given as {} means the text leaves the
// account at its defaults.
struct ReadCase {
  const char* name;
  std::string toml;
  BrokerConfig broker;
  AccountConfig account;
};

// Builds an expected BrokerConfig from the two main fields; the optional callback runs last and
// sets the rarer ones.
BrokerConfig broker(BrokerType type, std::string base_url, std::function<void(BrokerConfig&)> more = {}) {
  BrokerConfig b;
  b.broker_type = type;
  b.base_url = std::move(base_url);
  // An empty std::function tests false, and calling one would throw, so the default argument is
  // skipped here.
  if (more) more(b);
  return b;
}

class BrokerReadsAs : public ::testing::TestWithParam<ReadCase> {};

TEST_P(BrokerReadsAs, Case) {
  const ReadCase& c = GetParam();
  auto read = Orvane2Config::from_toml(c.toml);
  // This must be an ASSERT: the lines below dereference the result, which holds no config after a
  // failed read.
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->broker, c.broker);
  EXPECT_EQ(read->account, c.account);
}

INSTANTIATE_TEST_SUITE_P(
    Sections, BrokerReadsAs,
    ::testing::Values(
        ReadCase{"OnlyBaseUrl", "[broker]\nbase_url = \"https://dx\"\n", broker(BrokerType::DxTrade, "https://dx"), {}},
        ReadCase{"EmptyBaseUrl", "[broker]\nbase_url = \"\"\n", broker(BrokerType::DxTrade, ""), {}},
        ReadCase{"Ibkr", "[broker]\nbroker_type = \"ibkr\"\nbase_url = \"u\"\n", broker(BrokerType::Ibkr, "u"), {}},
        ReadCase{"TypeAsTableWithEmptyTable", "[broker]\nbroker_type = { ibkr = {} }\nbase_url = \"u\"\n",
                 broker(BrokerType::Ibkr, "u"), {}},
        ReadCase{"TypeAsTableWithEmptyArray", "[broker]\nbroker_type = { dxtrade = [] }\nbase_url = \"u\"\n",
                 broker(BrokerType::DxTrade, "u"), {}},
        ReadCase{"TypeAsSubTable", "[broker]\nbase_url = \"u\"\n[broker.broker_type.ibkr]\n",
                 broker(BrokerType::Ibkr, "u"), {}},
        ReadCase{"GatewayAndClientIdLimits",
                 "[broker]\nbase_url = \"u\"\ngateway_address = \"\"\nclient_id = 2147483647\n",
                 broker(BrokerType::DxTrade, "u",
                        [](BrokerConfig& b) {
                          // A gateway address that is present but empty stays set, which is not
                          // the same as leaving the key out.
                          b.gateway_address = "";
                          // This is the largest signed 32-bit value; 2147483648 is among the texts
                          // that must fail.
                          b.client_id = 2147483647;
                        }),
                 {}},
        ReadCase{"NegativeClientId", "[broker]\nbase_url = \"u\"\nclient_id = -5\n",
                 broker(BrokerType::DxTrade, "u", [](BrokerConfig& b) { b.client_id = -5; }), {}},
        ReadCase{"LoginIsRead", "[broker]\nbase_url = \"u\"\nusername = \"me\"\npassword = \"pw\"\n",
                 broker(BrokerType::DxTrade, "u",
                        [](BrokerConfig& b) {
                          b.username = "me";
                          b.password = "pw";
                        }),
                 {}},
        ReadCase{"ByPosition", "broker = [\"ibkr\", \"https://dx\"]\n", broker(BrokerType::Ibkr, "https://dx"), {}},
        ReadCase{"ByPositionAllSixAndMore", "broker = [\"dxtrade\", \"u\", \"gw:1\", 7, \"me\", \"pw\", \"extra\"]\n",
                 broker(BrokerType::DxTrade, "u",
                        [](BrokerConfig& b) {
                          // The positions run type, base URL, gateway address, client id,
                          // username, password. The seventh element, "extra", is ignored and does
                          // not fail the read.
                          b.gateway_address = "gw:1";
                          b.client_id = 7;
                          b.username = "me";
                          b.password = "pw";
                        }),
                 {}},
        ReadCase{"AllowLiveInsideBrokerIsAnUnknownKey", "[broker]\nbase_url = \"u\"\nallow_live = true\n",
                 broker(BrokerType::DxTrade, "u"), {}},
        ReadCase{"AccountTable", "[broker]\nbase_url = \"u\"\n[account]\nid = \"\"\nallow_live = true\nx = 1\n",
                 broker(BrokerType::DxTrade, "u"), AccountConfig{"", true}},
        ReadCase{"AccountByPosition", "account = [\"ACC-1\"]\n[broker]\nbase_url = \"u\"\n",
                 broker(BrokerType::DxTrade, "u"), AccountConfig{"ACC-1", false}},
        ReadCase{"AccountEmptyArray", "account = []\n[broker]\nbase_url = \"u\"\n", broker(BrokerType::DxTrade, "u"),
                 AccountConfig{}}),
    [](const auto& info) { return std::string(info.param.name); });

class BrokerFailsToRead : public ::testing::TestWithParam<std::string> {};

// Only the refusal is checked, not the wording of the error.
TEST_P(BrokerFailsToRead, Case) { EXPECT_FALSE(Orvane2Config::from_toml(GetParam())); }

// The type name must match exactly, so "IBKR" and "ib" fail, and a type table needs exactly one
// known entry with nothing inside it. Numbers are not converted: 5.0 and "5" are both refused as
// client_id, as are the values one step outside the signed 32-bit range, 2147483648 and
// -2147483649. A broker array with one element stops short of the required base_url.
INSTANTIATE_TEST_SUITE_P(
    Sections, BrokerFailsToRead,
    ::testing::Values(
        "[broker]\nbroker_type = \"ibkr\"\n",                        // no base_url, whatever the broker
        "[broker]\nbroker_type = \"IBKR\"\nbase_url = \"u\"\n",      //
        "[broker]\nbroker_type = \"ib\"\nbase_url = \"u\"\n",        //
        "[broker]\nbroker_type = \"\"\nbase_url = \"u\"\n",          //
        "[broker]\nbroker_type = {}\nbase_url = \"u\"\n",            //
        "[broker]\nbroker_type = { ibkr = {}, dxtrade = {} }\nbase_url = \"u\"\n",
        "[broker]\nbroker_type = { ibkr = 1 }\nbase_url = \"u\"\n",  //
        "[broker]\nbroker_type = { ibkr = { a = 1 } }\nbase_url = \"u\"\n",
        "[broker]\nbroker_type = { other = {} }\nbase_url = \"u\"\n",  //
        "[broker]\nbroker_type = 1\nbase_url = \"u\"\n",               //
        "[broker]\nbroker_type = [\"ibkr\"]\nbase_url = \"u\"\n",      //
        "[broker]\nbase_url = 5\n",                                    //
        "[broker]\nbase_url = \"u\"\nclient_id = 2147483648\n",        //
        "[broker]\nbase_url = \"u\"\nclient_id = -2147483649\n",       //
        "[broker]\nbase_url = \"u\"\nclient_id = 5.0\n",               //
        "[broker]\nbase_url = \"u\"\nclient_id = \"5\"\n",             //
        "[broker]\nbase_url = \"u\"\ngateway_address = 1\n",           //
        "[broker]\nbase_url = \"u\"\npassword = 1\n",                  //
        "broker = [\"ibkr\"]\n",                                       // cannot reach base_url
        "broker = []\n",                                               //
        "broker = \"u\"\n",                                            //
        "broker = 1979-05-27T07:32:00Z\n",                             //
        "[broker]\nbase_url = \"u\"\n[account]\nallow_live = 1\n",     //
        "[broker]\nbase_url = \"u\"\n[account]\nallow_live = \"true\"\n",
        "[broker]\nbase_url = \"u\"\n[account]\nid = 1\n",  //
        "account = \"x\"\n[broker]\nbase_url = \"u\"\n",    //
        "account = true\n[broker]\nbase_url = \"u\"\n"));

// A broker section and the exact text it must be written as.
struct WriteCase {
  const char* name;
  BrokerConfig broker;
  const char* text;
};

class BrokerWrites : public ::testing::TestWithParam<WriteCase> {};

TEST_P(BrokerWrites, Case) { EXPECT_EQ(GetParam().broker.to_toml(), GetParam().text); }

INSTANTIATE_TEST_SUITE_P(
    Sections, BrokerWrites,
    ::testing::Values(WriteCase{"Default", BrokerConfig{}, "broker_type = \"dxtrade\"\nbase_url = \"\"\n"},
                      WriteCase{"EverythingButTheLogin",
                                broker(BrokerType::Ibkr, "https://dx/",
                                       [](BrokerConfig& b) {
                                         // Set but empty, so the key is written; the Default case
                                         // leaves it unset and gets no such line.
                                         b.gateway_address = "";
                                         b.client_id = -5;
                                         // None of the four login fields set from here on may show
                                         // up in the expected text: the section reads a username
                                         // and password but never writes them.
                                         b.username = "me";
                                         b.password = "pw";
                                         b.override_username = "o";
                                         b.override_password = "p";
                                       }),
                                "broker_type = \"ibkr\"\nbase_url = \"https://dx/\"\ngateway_address = \"\"\n"
                                "client_id = -5\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AccountWrites, IdOnlyWhenSet) {
  EXPECT_EQ(AccountConfig{}.to_toml(), "allow_live = false\n");
  // An id that is set but empty is written, unlike the unset one above. The extra parentheses keep
  // the macro from taking the comma inside the braces as an argument separator.
  EXPECT_EQ((AccountConfig{"", true}.to_toml()), "id = \"\"\nallow_live = true\n");
}

TEST(BrokerTypeNames, TextForms) {
  EXPECT_EQ(broker_type_name(BrokerType::DxTrade), "dxtrade");
  EXPECT_EQ(broker_type_name(BrokerType::Ibkr), "ibkr");
  // The default name agrees with the read cases, where a missing broker_type gives DxTrade.
  EXPECT_EQ(default_broker_type(), "dxtrade");
}

}  // namespace
}  // namespace orvane::core
