/*
 * Checks that hotkey bindings survive both of their text forms, TOML inside a whole configuration
 * and JSON on its own. TOML cases pass through read_with into Orvane2Config::from_toml and look at
 * the hotkeys member, while JSON cases call hotkeys_from_json and hotkeys_to_json directly. Both
 * readers take a binding as named fields or as an array by position. Failure comes back in the
 * result, so tests assert success before they dereference it.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/config/hotkey_binding.hpp"
#include "config_printers.hpp"
#include "core/config/orvane2_config.hpp"

namespace orvane::core {
namespace {

using Bindings = std::vector<HotkeyBinding>;

// The hotkeys text has to come first, because in TOML a top-level key written after [broker] would
// belong to that table. The broker table is added since a configuration without one does not read.
runtime::Result<Orvane2Config, std::string> read_with(const std::string& hotkeys_toml) {
  return Orvane2Config::from_toml(hotkeys_toml + "\n[broker]\nbase_url = \"\"\n");
}

// These literals pin the list and its order; the "Missing" case below compares against
// default_hotkeys() itself and could not notice a changed default.
TEST(DefaultHotkeys, TheSixBindings) {
  EXPECT_EQ(default_hotkeys(), (Bindings{
                                   {"Shift+!", "limit_buy", 1.0, std::nullopt},
                                   {"Shift+@", "limit_buy", 2.0, std::nullopt},
                                   {"Alt+1", "limit_sell", 1.0, 0.05},
                                   {"Alt+2", "limit_sell", 2.0, 0.05},
                                   {"Shift+C", "close_half", std::nullopt, std::nullopt},
                                   {"Shift+X", "close_position", std::nullopt, std::nullopt},
                               }));
}

struct TomlCase {
  const char* name;
  std::string toml;
  Bindings expected;
};

class HotkeysReadAs : public ::testing::TestWithParam<TomlCase> {};

TEST_P(HotkeysReadAs, Case) {
  auto read = read_with(GetParam().toml);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->hotkeys, GetParam().expected);
}

// An absent key yields the defaults, an explicit empty array yields no bindings. Bindings with the
// same key are both kept, and an empty action is accepted. By position the order is key, action,
// quantity, price offset, so ["C", "c", 3, 0.5, "more", 9] becomes quantity 3.0 and offset 0.5,
// with the last two elements ignored.
INSTANTIATE_TEST_SUITE_P(
    Toml, HotkeysReadAs,
    ::testing::Values(
        TomlCase{"Missing", "", default_hotkeys()}, TomlCase{"EmptyInlineArray", "hotkeys = []", {}},
        TomlCase{"ArrayOfTables",
                 "[[hotkeys]]\nkey = \"F1\"\naction = \"buy\"\nquantity = 1\nprice_offset = -0.5\nnote = \"x\"\n"
                 "[[hotkeys]]\nkey = \"F1\"\naction = \"\"\n",
                 {{"F1", "buy", 1.0, -0.5}, {"F1", "", std::nullopt, std::nullopt}}},
        TomlCase{"InlineTablesAndPositions",
                 "hotkeys = [{ key = \"A\", action = \"a\" }, [\"B\", \"b\"], [\"C\", \"c\", 3, 0.5, \"more\", 9]]",
                 {{"A", "a", std::nullopt, std::nullopt}, {"B", "b", std::nullopt, std::nullopt}, {"C", "c", 3.0, 0.5}}},
        TomlCase{"PositionalQuantityOnly", "hotkeys = [[\"D\", \"d\", 0]]", {{"D", "d", 0.0, std::nullopt}}}),
    [](const auto& info) { return std::string(info.param.name); });

class HotkeysFailToRead : public ::testing::TestWithParam<std::string> {};

TEST_P(HotkeysFailToRead, Case) { EXPECT_FALSE(read_with(GetParam())); }

// A lone [hotkeys] table is refused because a list is expected. Key and action are both required,
// and a quoted number is not converted.
INSTANTIATE_TEST_SUITE_P(Toml, HotkeysFailToRead,
                         ::testing::Values("[hotkeys]\nkey = \"A\"\naction = \"a\"", "hotkeys = \"F1\"",
                                           "hotkeys = 1", "[[hotkeys]]\nkey = \"A\"", "[[hotkeys]]\naction = \"a\"",
                                           "[[hotkeys]]\nkey = 1\naction = \"a\"",
                                           "[[hotkeys]]\nkey = \"A\"\naction = \"a\"\nquantity = \"1\"",
                                           "[[hotkeys]]\nkey = \"A\"\naction = \"a\"\nprice_offset = true",
                                           "hotkeys = [[\"A\"]]", "hotkeys = [[]]", "hotkeys = [\"A\"]",
                                           "hotkeys = [[\"A\", \"a\", \"1\"]]"));

TEST(HotkeysReadErrors, NameTheExpectedBindingForms) {
  auto not_a_binding = read_with("hotkeys = [1]");
  ASSERT_FALSE(not_a_binding);
  EXPECT_NE(not_a_binding.error().find("struct HotkeyBinding"), std::string::npos) << not_a_binding.error();
  auto too_short = read_with("hotkeys = [[\"A\"]]");
  ASSERT_FALSE(too_short);
  EXPECT_NE(too_short.error().find("struct HotkeyBinding with 4 elements"), std::string::npos) << too_short.error();
}

// Unset optionals are written as null, not left out as in TOML. The text comparison also fixes the
// key order: an object that sorts its keys would put action before key.
TEST(HotkeysJson, WrittenWithEveryKeyInFieldOrder) {
  Bindings bindings{{"Alt+1", "limit_sell", 1.0, 0.05}, {"Shift+X", "close_position", std::nullopt, std::nullopt}};
  EXPECT_EQ(hotkeys_to_json(bindings).dump(),
            R"([{"key":"Alt+1","action":"limit_sell","quantity":1.0,"price_offset":0.05},)"
            R"({"key":"Shift+X","action":"close_position","quantity":null,"price_offset":null}])");
  // No bindings must still give an array; a default-constructed JSON value would dump as null.
  EXPECT_EQ(hotkeys_to_json({}).dump(), "[]");
}

struct JsonCase {
  const char* name;
  const char* json;
  Bindings expected;
};

class HotkeysJsonReadsAs : public ::testing::TestWithParam<JsonCase> {};

TEST_P(HotkeysJsonReadsAs, Case) {
  auto read = hotkeys_from_json(nlohmann::json::parse(GetParam().json));
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, GetParam().expected);
}

// A null and a missing key both leave the optional empty, and null also holds a place:
// ["C","c",null,0.1] has no quantity but offset 0.1.
INSTANTIATE_TEST_SUITE_P(
    Json, HotkeysJsonReadsAs,
    ::testing::Values(
        JsonCase{"Empty", "[]", {}},
        JsonCase{"ObjectsNullsAndExtraKeys",
                 R"([{"key":"A","action":"a","quantity":5,"price_offset":null,"other":1},{"key":"B","action":"b"}])",
                 {{"A", "a", 5.0, std::nullopt}, {"B", "b", std::nullopt, std::nullopt}}},
        JsonCase{"CamelCaseOffsetIsAnotherKey", R"([{"key":"A","action":"a","priceOffset":0.5}])",
                 {{"A", "a", std::nullopt, std::nullopt}}},
        JsonCase{"Positions", R"([["A","a"],["B","b",1.5],["C","c",null,0.1]])",
                 {{"A", "a", std::nullopt, std::nullopt}, {"B", "b", 1.5, std::nullopt}, {"C", "c", std::nullopt, 0.1}}}),
    [](const auto& info) { return std::string(info.param.name); });

struct JsonFailCase {
  const char* json;
  const char* error_contains;
};

class HotkeysJsonFails : public ::testing::TestWithParam<JsonFailCase> {};

TEST_P(HotkeysJsonFails, Case) {
  auto read = hotkeys_from_json(nlohmann::json::parse(GetParam().json));
  ASSERT_FALSE(read);
  EXPECT_NE(read.error().find(GetParam().error_contains), std::string::npos) << read.error();
}

// Unlike the TOML reader, this one refuses surplus positions: five elements give "invalid length
// 5". A null is allowed for the optional numbers but not for key.
INSTANTIATE_TEST_SUITE_P(
    Json, HotkeysJsonFails,
    ::testing::Values(JsonFailCase{R"({"key":"A","action":"a"})", "expected a sequence"},
                      JsonFailCase{R"([1])", "expected struct HotkeyBinding"},
                      JsonFailCase{R"(["A"])", "expected struct HotkeyBinding"},
                      JsonFailCase{R"([["A"]])", "expected struct HotkeyBinding with 4 elements"},
                      JsonFailCase{R"([["A","a",1,2,3]])", "invalid length 5"},
                      JsonFailCase{R"([{"action":"a"}])", "missing field `key`"},
                      JsonFailCase{R"([{"key":"A"}])", "missing field `action`"},
                      JsonFailCase{R"([{"key":null,"action":"a"}])", "invalid type: null"},
                      JsonFailCase{R"([{"key":"A","action":"a","quantity":"1"}])", "expected f64"},
                      JsonFailCase{R"([["A","a",true]])", "expected f64"}));

}  // namespace
}  // namespace orvane::core
