/*
 * Pins how read_arg converts one JSON argument to a C++ type, and the exact text it answers when
 * it cannot. Most tests are tables that check_rows reads under key "k" of command "cmd", comparing
 * either the converted value or the error. The last two tests call read_arg directly, for key
 * matching and for arguments that are not an object. Errors are compared whole, so a change of
 * wording in the reader shows up here.
 */
#include "app/commands/command_args.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orvane::app {
namespace {

using nlohmann::json;

// Each row reads one key of one arguments object as one type: the value it gives, or the exact error text.
struct Row {
  const char* what;
  json args;
  // Comparing the written form also checks the type: a double holding 5 is written "5.0", an
  // integer "5".
  std::string want_value;  // the converted value written back as JSON, when it converts
  // Empty text means the row must convert, which is how check_rows picks its branch.
  std::string want_error;  // otherwise the answer's text
};

template <class T>
void check_rows(const std::vector<Row>& rows) {
  for (const auto& row : rows) {
    // Names the row in any failure, since all rows share the same assertion lines.
    SCOPED_TRACE(row.what);
    auto got = read_arg<T>("cmd", row.args, "k");
    if (row.want_error.empty()) {
      // A failed ASSERT leaves check_rows at once, so the remaining rows of that table are not
      // tried.
      ASSERT_TRUE(got.has_value()) << got.error();
      // Decided at compile time, because the optional branch would not compile for a plain type
      // such as double.
      if constexpr (IsOptional<T>::value) {
        // The bare word cannot be mistaken for a converted string, which would be written with
        // quotes around it.
        EXPECT_EQ(got->has_value() ? json(**got).dump() : "absent", row.want_value);
      } else {
        EXPECT_EQ(json(*got).dump(), row.want_value);
      }
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), row.want_error);
    }
  }
}

const std::string kMissing = "command cmd missing required key k";
std::string invalid(const std::string& description) {
  return "invalid args `k` for command `cmd`: " + description;
}

// Nothing is coerced to text: a number or boolean is refused, not written out as a string. Null
// counts as a present key of the wrong type.
TEST(CommandArgs, Text) {
  check_rows<std::string>({
      {"string", {{"k", "AAPL"}}, "\"AAPL\"", ""},
      {"empty string", {{"k", ""}}, "\"\"", ""},
      {"missing", {{"other", "x"}}, "", kMissing},
      {"null is a wrong type, not missing", {{"k", nullptr}}, "", invalid("invalid type: null, expected a string")},
      {"number", {{"k", 5}}, "", invalid("invalid type: integer `5`, expected a string")},
      {"boolean", {{"k", true}}, "", invalid("invalid type: boolean `true`, expected a string")},
      {"array", {{"k", json::array()}}, "", invalid("invalid type: sequence, expected a string")},
      {"object", {{"k", json::object()}}, "", invalid("invalid type: map, expected a string")},
  });
}

// Whole numbers widen to double, but quoted digits are refused. A literal 5 is stored as a signed
// integer while the parser stores 5 as unsigned, so both forms have a row.
TEST(CommandArgs, Number) {
  check_rows<double>({
      {"fraction", {{"k", 10.5}}, "10.5", ""},
      {"whole", {{"k", 100}}, "100.0", ""},
      {"whole as the page sends it", json::parse(R"({"k":5})"), "5.0", ""},
      {"negative", {{"k", -3}}, "-3.0", ""},
      {"the digit 5 in quotes", {{"k", "5"}}, "", invalid("invalid type: string \"5\", expected f64")},
      {"null", {{"k", nullptr}}, "", invalid("invalid type: null, expected f64")},
      {"missing", json::object(), "", kMissing},
  });
}

// Optional forgives only a missing key or null; a value of the wrong type is still an error, not
// an absent one.
TEST(CommandArgs, OptionalNumber) {
  check_rows<std::optional<double>>({
      {"present", {{"k", 1.25}}, "1.25", ""},
      {"missing is absent", json::object(), "absent", ""},
      {"null is absent", {{"k", nullptr}}, "absent", ""},
      {"string", {{"k", "1.25"}}, "", invalid("invalid type: string \"1.25\", expected f64")},
      {"boolean", {{"k", false}}, "", invalid("invalid type: boolean `false`, expected f64")},
  });
}

// A negative integer has the right kind but is out of range, hence "invalid value"; a
// floating-point number is an "invalid type", even 10.0, whose value is whole.
TEST(CommandArgs, UnsignedInteger) {
  check_rows<std::uint64_t>({
      {"zero", {{"k", 0}}, "0", ""},
      {"thirty", {{"k", 30}}, "30", ""},
      {"thirty as the page sends it", json::parse(R"({"k":30})"), "30", ""},
      {"negative as the page sends it", json::parse(R"({"k":-1})"), "",
       invalid("invalid value: integer `-1`, expected u64")},
      {"largest", {{"k", UINT64_MAX}}, "18446744073709551615", ""},
      {"fraction", {{"k", 10.5}}, "", invalid("invalid type: floating point `10.5`, expected u64")},
      {"whole value written as a fraction",
       {{"k", 10.0}},
       "",
       invalid("invalid type: floating point `10.0`, expected u64")},
      {"negative", {{"k", -1}}, "", invalid("invalid value: integer `-1`, expected u64")},
      {"string", {{"k", "10"}}, "", invalid("invalid type: string \"10\", expected u64")},
  });
}

// The largest unsigned value would turn into -1 in a plain cast to signed, so the row requires a
// refusal instead.
TEST(CommandArgs, WholeNumber) {
  check_rows<std::int64_t>({
      {"positive", {{"k", 100}}, "100", ""},
      {"negative", {{"k", -100}}, "-100", ""},
      {"as the page sends it", json::parse(R"({"k":5})"), "5", ""},
      {"largest", {{"k", INT64_MAX}}, "9223372036854775807", ""},
      {"past the signed range",
       {{"k", UINT64_MAX}},
       "",
       invalid("invalid value: integer `18446744073709551615`, expected i64")},
      {"fraction", {{"k", 1.5}}, "", invalid("invalid type: floating point `1.5`, expected i64")},
      {"string", {{"k", "100"}}, "", invalid("invalid type: string \"100\", expected i64")},
  });
}

TEST(CommandArgs, Boolean) {
  check_rows<bool>({
      {"true", {{"k", true}}, "true", ""},
      {"false", {{"k", false}}, "false", ""},
      {"the string true", {{"k", "true"}}, "", invalid("invalid type: string \"true\", expected a boolean")},
      {"one", {{"k", 1}}, "", invalid("invalid type: integer `1`, expected a boolean")},
      {"missing", json::object(), "", kMissing},
  });
}

// One bad element refuses the whole list, and the error describes the element without giving its
// position.
TEST(CommandArgs, ListOfText) {
  check_rows<std::vector<std::string>>({
      {"two", {{"k", {"AAPL", "MSFT"}}}, "[\"AAPL\",\"MSFT\"]", ""},
      {"empty", {{"k", json::array()}}, "[]", ""},
      {"one element of the wrong type",
       {{"k", {"AAPL", 7}}},
       "",
       invalid("invalid type: integer `7`, expected a string")},
      {"a string, not a list", {{"k", "AAPL"}}, "", invalid("invalid type: string \"AAPL\", expected a sequence")},
  });
}

TEST(CommandArgs, KeysAreExactAndOthersIgnored) {
  // "ordertype" differs only in case and holds a number, so a reader that ignored case could pick
  // up the wrong entry.
  const json args = {{"orderType", "limit"}, {"ordertype", 1}, {"unused", {1, 2, 3}}};
  EXPECT_EQ(read_arg<std::string>("place_order", args, "orderType").value(), "limit");
  auto snake = read_arg<std::string>("place_order", args, "order_type");
  ASSERT_FALSE(snake.has_value());
  EXPECT_EQ(snake.error(), "command place_order missing required key order_type");
}

TEST(CommandArgs, NonObjectArgumentsHaveNoKeys) {
  // The array and the string both contain "k", yet neither has it as a key.
  for (const json& args : {json(nullptr), json::array({"k"}), json("k")}) {
    SCOPED_TRACE(args.dump());
    EXPECT_EQ(read_arg<std::string>("cmd", args, "k").error(), kMissing);
    // For an optional, arguments without keys read as absent, not as an error; value() would throw
    // on an error.
    EXPECT_FALSE(read_arg<std::optional<double>>("cmd", args, "k").value().has_value());
  }
}

}  // namespace
}  // namespace orvane::app
