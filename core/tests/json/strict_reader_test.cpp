/*
 * Pins how JSON text becomes typed records and what messages the failures yield. parse_strict
 * turns text into a value and refuses repeated keys unless told otherwise; the read_* functions
 * convert single values, and ObjectReader chains them over the fields of a record. read_thing and
 * read_pair are sample records built that way, and read_text runs such a reader directly on a
 * text. Many expectations compare whole messages, so rewording an error breaks them.
 */
#include "core/json/strict_reader.hpp"

#include "core/json/text_writer.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace orvane::core::json {
namespace {

using nlohmann::json;

// Folds success and failure into one string, so that a test can compare either with a plain
// literal.
std::string parse_error(std::string_view text, ParseOptions options = {}) {
  auto r = parse_strict(text, options);
  return r ? "ok" : r.error().message;
}

TEST(ParseStrict, RejectsRepeatedKeysAtAnyDepth) {
  EXPECT_EQ(parse_error(R"({"a":1,"a":2})"), "duplicate field `a`");
  EXPECT_EQ(parse_error(R"({"x":[{"k":1,"y":2,"k":3}]})"), "duplicate field `k`");
  EXPECT_EQ(parse_error(R"([{"a":1},{"a":2}])"), "ok");  // equal keys in different objects are fine
}

TEST(ParseStrict, KeepsTheLastValueWhenDuplicatesAreAllowed) {
  // The later value replaces the earlier one whole, even with another type: `a` is first the
  // number 1 and ends as an object.
  auto r = parse_strict(R"({"a":1,"b":{"c":true},"a":{"z":2}})", {.reject_duplicate_keys = false});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, json::parse(R"({"a":{"z":2},"b":{"c":true}})"));
}

TEST(ParseStrict, BuildsTheSameValueAsTheLibraryParser) {
  const char* text =
      R"({"s":"caf\u00e9 \ud83d\udcc8","i":-12,"u":18446744073709551615,"f":1.5,"e":-2.5e-300,"n":null,)"
      R"("t":true,"list":[1,[2,[3]],{}],"o":{"b":1,"a":[]}})";
  // The text mixes an escaped surrogate pair, a negative integer, the largest unsigned 64-bit
  // integer, which no signed type can hold, and a tiny negative exponent, so a slip in any of
  // those conversions breaks the equality.
  auto r = parse_strict(text);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, json::parse(text));
}

TEST(ParseStrict, ReportsSyntaxErrorsWithTheirPlace) {
  // Only a fragment of the message is matched here. Columns count from 1: in the third case the
  // object fills columns 1 to 7, the space is column 8 and the stray x is column 9.
  const struct {
    const char* text;
    const char* contains;
  } cases[] = {
      {"", "line 1, column 1"},
      {R"({"a":tru})", "invalid literal"},
      {R"({"a":1} x)", "line 1, column 9"},
      {R"({"a":1)", "unexpected end of input"},
      {"\"\xFF\"", "invalid string"},
      {R"([1,])", "syntax error"},
  };
  for (const auto& c : cases) {
    const std::string error = parse_error(c.text);
    EXPECT_NE(error.find(c.contains), std::string::npos) << c.text << " -> " << error;
    // The library's own exception prefix must not show through in the message.
    EXPECT_EQ(error.find("[json.exception"), std::string::npos) << error;
    // Matters for the \xFF case: a message that quotes the input must not carry the broken byte
    // along.
    EXPECT_TRUE(is_valid_utf8(error)) << error;
  }
}

TEST(ParseStrict, LimitsNesting) {
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  EXPECT_EQ(parse_error(deep), "recursion limit exceeded");
  // The limit is inclusive: 200 nested arrays pass with a max_depth of 200.
  EXPECT_EQ(parse_error(deep, {.max_depth = 200}), "ok");
  const std::string deep_objects = [] {
    std::string s;
    // 129 nested objects already exceed the default limit, so objects count towards the depth just
    // as arrays do.
    for (int i = 0; i < 129; ++i) s += R"({"a":)";
    s += "1";
    s += std::string(129, '}');
    return s;
  }();
  EXPECT_EQ(parse_error(deep_objects), "recursion limit exceeded");
}

// Runs one reader on a parsed text and keeps only success or the error message. This erases the
// reader's result type, which lets readers of different types share the table below.
template <class Read>
std::string outcome(Read read, const char* text) {
  auto r = read(json::parse(text));
  if (!r) return "error: " + r.error().message;
  return "ok";
}

TEST(TypedReaders, CheckTypeAndRange) {
  const struct {
    // A plain function pointer is enough because the lambdas capture nothing; each one names its
    // reader inside its body.
    std::string (*run)(const char*);
    const char* text;
    const char* expected;
  } cases[] = {
      {[](const char* t) { return outcome(read_i64, t); }, "3", "ok"},
      {[](const char* t) { return outcome(read_i64, t); }, "-9223372036854775808", "ok"},
      {[](const char* t) { return outcome(read_i64, t); }, "9223372036854775808",
       "error: invalid value: integer `9223372036854775808`, expected i64"},
      {[](const char* t) { return outcome(read_i64, t); }, "3.0",
       "error: invalid type: floating point `3.0`, expected i64"},
      {[](const char* t) { return outcome(read_i64, t); }, "1e3",
       "error: invalid type: floating point `1000.0`, expected i64"},
      {[](const char* t) { return outcome(read_i64, t); }, R"("3")",
       R"(error: invalid type: string "3", expected i64)"},
      {[](const char* t) { return outcome(read_i32, t); }, "2147483647", "ok"},
      {[](const char* t) { return outcome(read_i32, t); }, "3000000000",
       "error: invalid value: integer `3000000000`, expected i32"},
      {[](const char* t) { return outcome(read_i32, t); }, "-2147483649",
       "error: invalid value: integer `-2147483649`, expected i32"},
      {[](const char* t) { return outcome(read_u32, t); }, "-1",
       "error: invalid value: integer `-1`, expected u32"},
      {[](const char* t) { return outcome(read_u16, t); }, "65536",
       "error: invalid value: integer `65536`, expected u16"},
      {[](const char* t) { return outcome(read_u64, t); }, "18446744073709551615", "ok"},
      {[](const char* t) { return outcome(read_f64, t); }, "3", "ok"},
      {[](const char* t) { return outcome(read_f64, t); }, "true",
       "error: invalid type: boolean `true`, expected f64"},
      {[](const char* t) { return outcome(read_string, t); }, "12",
       "error: invalid type: integer `12`, expected a string"},
      {[](const char* t) { return outcome(read_string, t); }, "[1]",
       "error: invalid type: sequence, expected a string"},
      {[](const char* t) { return outcome(read_bool, t); }, "{}",
       "error: invalid type: map, expected a boolean"},
      {[](const char* t) { return outcome(read_bool, t); }, "null",
       "error: invalid type: null, expected a boolean"},
      {[](const char* t) { return outcome(read_string_map, t); }, R"({"a":"x","b":"y"})", "ok"},
      {[](const char* t) { return outcome(read_string_map, t); }, R"({"a":"x","b":5})",
       "error: invalid type: integer `5`, expected a string"},
      {[](const char* t) { return outcome(read_string_map, t); }, R"(["a"])",
       "error: invalid type: sequence, expected a map"},
      {[](const char* t) { return outcome(list_of(read_i32), t); }, "[1,2]", "ok"},
      {[](const char* t) { return outcome(list_of(read_i32), t); }, R"([1,"2"])",
       R"(error: invalid type: string "2", expected i32)"},
      {[](const char* t) { return outcome(list_of(read_i32), t); }, "{}",
       "error: invalid type: map, expected a sequence"},
  };
  // The integer readers go by how the number is written as well as by its size: 3.0 and 1e3 are
  // whole but parse as floating point, so read_i64 reports a wrong type, while
  // 9223372036854775808, one above the largest i64, is a wrong value. The opposite direction is
  // allowed, as read_f64 takes the integer 3.
  for (const auto& c : cases) EXPECT_EQ(c.run(c.text), c.expected) << c.text;
}

TEST(LenientFields, NeverFailOnAWellFormedValue) {
  const struct {
    const char* text;
    // Empty only for null. Other values turn into text: a string gives its bare content, and an
    // object its compact JSON with sorted keys, so b before a in the input comes out as a before
    // b.
    std::optional<std::string> as_text;
    // Filled only for JSON numbers. The string "42" is not converted, although its text would
    // parse as one.
    std::optional<double> as_number;
  } cases[] = {
      {R"("abc")", "abc", std::nullopt},
      {R"("42")", "42", std::nullopt},
      {"12345", "12345", 12345.0},
      {"-7", "-7", -7.0},
      {"9.5", "9.5", 9.5},
      {"100.0", "100.0", 100.0},
      {"true", "true", std::nullopt},
      {"false", "false", std::nullopt},
      {"null", std::nullopt, std::nullopt},
      {R"({"b":1,"a":[true,null]})", R"({"a":[true,null],"b":1})", std::nullopt},
      {"[1,2.5]", "[1,2.5]", std::nullopt},
  };
  for (const auto& c : cases) {
    const json v = json::parse(c.text);
    EXPECT_EQ(lenient_text_field(v), c.as_text) << c.text;
    EXPECT_EQ(lenient_number_field(v), c.as_number) << c.text;
  }
}

// The initial values matter: a field that the reader leaves alone keeps what is set here, which is
// how mode ends up as "auto".
struct Thing {
  std::optional<std::string> name;
  std::int64_t count = 0;
  std::optional<std::vector<std::string>> tags;
  std::string mode = "auto";
};

// Fills a local Thing through the chained calls and returns it only once finish() reports no
// error, so a half-read record never gets out. finish() is called on an rvalue, which marks the
// reader as used up afterwards.
ReadResult<Thing> read_thing(const json& v) {
  Thing t;
  ObjectReader r(v, "struct Thing");
  r.optional("name", t.name, read_string)
      .required("count", t.count, read_i64)
      .optional("tags", t.tags, list_of(read_string))
      .with_default("mode", t.mode, read_string);
  if (auto done = std::move(r).finish(); !done) return runtime::unexpected(done.error());
  return t;
}

TEST(ObjectReader, ReadsFieldsLikeADerivedDeserializer) {
  const struct {
    const char* text;
    const char* error;  // nullptr: reads
  } cases[] = {
      {R"({"count":1})", nullptr},
      {R"({"count":1,"name":null,"tags":null,"mode":null,"unknown":[{"deep":1}]})", nullptr},
      {R"({"name":"x"})", "missing field `count`"},
      {R"({"count":null})", "invalid type: null, expected i64"},
      {R"({"count":1,"name":5})", "invalid type: integer `5`, expected a string"},
      {R"({"count":1,"tags":["a",1]})", "invalid type: integer `1`, expected a string"},
      {R"([1])", "invalid type: sequence, expected struct Thing"},
      {R"("text")", R"(invalid type: string "text", expected struct Thing)"},
  };
  for (const auto& c : cases) {
    auto r = read_thing(json::parse(c.text));
    if (c.error == nullptr) {
      // The streamed part is evaluated only when the expectation fails, so error() is not called
      // on a successful result.
      EXPECT_TRUE(r) << c.text << ": " << r.error().message;
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().message, c.error) << c.text;
    }
  }
}

TEST(ObjectReader, KeepsDefaultsForMissingOrNullAndTheFirstErrorOnly) {
  auto t = read_thing(json::parse(R"({"count":4,"mode":null})"));
  ASSERT_TRUE(t);
  EXPECT_EQ(t->mode, "auto");
  EXPECT_EQ(t->count, 4);
  EXPECT_FALSE(t->name);

  // Both fields have a wrong type, but name is read before count, so its error is the one
  // reported. Reordering the calls in read_thing would change this message.
  auto bad = read_thing(json::parse(R"({"name":1,"count":"x"})"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "invalid type: integer `1`, expected a string");
}

// Has one field for each way of treating a nested value: kept whole as JSON, read into a map, or
// read as a record of its own.
struct Pair {
  std::string key;
  std::optional<JsonValue> kept;
  std::optional<std::map<std::string, std::string>> map;
  std::optional<std::int64_t> nested_count;
};

ReadResult<Pair> read_pair(const json& v) {
  Pair p;
  ObjectReader r(v, "struct Pair");
  r.required("key", p.key, read_string)
      .optional("kept", p.kept, read_json_value)
      .optional("map", p.map, read_string_map)
      .optional("nested", p.nested_count, [](const json& n) -> ReadResult<std::int64_t> {
        auto thing = read_thing(n);
        if (!thing) return runtime::unexpected(thing.error());
        return thing->count;
      });
  if (auto done = std::move(r).finish(); !done) return runtime::unexpected(done.error());
  return p;
}

// A repeated key costs the record only where the record reads the object that repeats it; a peer's unknown or
// opaque values may repeat keys, and the last value stands in what is kept.
TEST(ReadText, RepeatedKeysFailOnlyTheObjectsThatAreRead) {
  const struct {
    const char* text;
    // The kept part is "none" whenever the text has no `kept` field, so "ok: none" says nothing
    // about the values of map or nested.
    const char* outcome;  // "ok: <kept>" or the error
  } cases[] = {
      {R"({"key":"a","key":"b"})", "duplicate field `key`"},
      {R"({"key":"a","unknown":{"x":1,"x":2}})", "ok: none"},
      {R"({"key":"a","unknown":[{"x":1,"x":2}]})", "ok: none"},
      {R"({"key":"a","kept":{"x":1,"y":[{"z":1,"z":2}],"x":3}})", R"(ok: {"x":3,"y":[{"z":2}]})"},
      {R"({"key":"a","map":{"m":"1","m":"2"}})", "duplicate field `m`"},
      {R"({"key":"a","nested":{"count":1,"count":2}})", "duplicate field `count`"},
      {R"({"key":"a","nested":{"count":1,"other":{"q":1,"q":1}}})", "ok: none"},
      {R"({"key":"a"} x)", "parse error at line 1, column 13: syntax error while parsing value - invalid literal; "
                           "last read: '\"a\"} x'; expected end of input"},
  };
  for (const auto& c : cases) {
    // Whether a repeat counts depends on who reads the object. In the nested cases, a second
    // `count` fails because read_thing reads that object, while the repeated `q` sits under
    // `other`, a field that read_thing doesn't know, and passes.
    auto r = read_text(c.text, read_pair);
    const std::string outcome =
        r ? "ok: " + (r->kept ? r->kept->text() : std::string("none")) : r.error().message;
    EXPECT_EQ(outcome, c.outcome) << c.text;
  }
}

TEST(ReadText, RepeatedKeysOfOneTextDoNotFollowItsValuesElsewhere) {
  // Values read from the parsed document after read_text has returned are plain values again.
  json copy;
  // The callback copies the whole document out while read_text is still running, including the
  // object that repeats `x`. The returned 1 only signals success.
  auto r = read_text(R"({"key":"a","kept":{"x":1,"x":2}})", [&](json& v) -> ReadResult<int> {
    copy = v;
    return 1;
  });
  ASSERT_TRUE(r);
  EXPECT_TRUE(read_pair(json::parse(R"({"key":"a","map":{"m":"1"}})")));
  // The copy came from a text with a repeated key, yet it must not report one now that read_text
  // has returned.
  EXPECT_FALSE(repeated_key(copy));
  EXPECT_EQ(parse_error(R"({"kept":{"x":1,"x":2}})"), "duplicate field `x`");  // parse_strict stays whole-text
}

// Differs from read_thing in three ways: the record may also be an array whose elements follow the
// order of these calls, tags must then have an element even if it is null, and mode goes through
// defaulted, which rejects null where with_default accepts it.
ReadResult<Thing> read_thing_any_form(const json& v) {
  Thing t;
  ObjectReader r(v, "struct Thing", RecordForm::ObjectOrArray);
  r.optional("name", t.name, read_string)
      .required("count", t.count, read_i64)
      .optional("tags", t.tags, list_of(read_string), ArrayElement::Needed)
      .defaulted("mode", t.mode, read_string);
  if (auto done = std::move(r).finish(); !done) return runtime::unexpected(done.error());
  return t;
}

TEST(ObjectReader, ReadsTheArrayFormInFieldOrder) {
  const struct {
    // With four fields, [null,2,null] reads because only the trailing mode may be left out.
    // [null,2] stops at tags and reports its length of 2, and a fifth element is refused as too
    // many.
    const char* text;
    const char* outcome;
  } cases[] = {
      {R"(["n",2,["t"],"manual"])", "n 2 1 manual"},
      {R"([null,2,null])", "- 2 - auto"},
      {R"([null,2])", "invalid length 2, expected struct Thing with 4 elements"},
      {R"(["n"])", "invalid length 1, expected struct Thing with 4 elements"},
      {R"([null,"2",null])", R"(invalid type: string "2", expected i64)"},
      {R"([null,2,null,"m",5])", "invalid length 5, expected fewer elements in array"},
      {R"([null,2,null,null])", "invalid type: null, expected a string"},
      {R"({"count":2,"mode":null})", "invalid type: null, expected a string"},
      {R"({"count":2})", "- 2 - auto"},
      {R"("x")", R"(invalid type: string "x", expected struct Thing)"},
  };
  for (const auto& c : cases) {
    auto r = read_thing_any_form(json::parse(c.text));
    // Prints name, count, number of tags and mode, with a dash for an absent optional:
    // ["n",2,["t"],"manual"] gives "n 2 1 manual".
    const std::string outcome =
        r ? fmt::format("{} {} {} {}", r->name.value_or("-"), r->count,
                        r->tags ? std::to_string(r->tags->size()) : "-", r->mode)
          : r.error().message;
    EXPECT_EQ(outcome, c.outcome) << c.text;
  }
  // Objects only unless asked.
  EXPECT_EQ(read_thing(json::parse("[null,2]")).error().message, "invalid type: sequence, expected struct Thing");
}

}  // namespace
}  // namespace orvane::core::json
