/*
 * Feeds JSON texts to the parser and compares both the values it reads and the exact error strings
 * it returns. Two small builders make arrays and objects of a chosen depth, which probe the
 * nesting limit from both sides; the other cases cover repeated keys and the size and encoding of
 * error messages.
 */
#include "runtime/json/parse_json.hpp"

#include <gtest/gtest.h>

#include <string>

#include "runtime/text/excerpt.hpp"
#include "runtime/text/utf8.hpp"

namespace orvane::runtime::json {
namespace {

std::string nested(std::size_t depth, char open = '[', char close = ']') {
  return std::string(depth, open) + std::string(depth, close);
}

// Each level is an object whose single key holds the next one, so depth 2 gives {"a":{"a":1}}. The
// number in the middle adds no level.
std::string deep_objects(std::size_t depth) {
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) text += R"({"a":)";
  text += "1";
  text += std::string(depth, '}');
  return text;
}

TEST(ParseJson, NestingUpToTheLimitReadsAndOneLevelMoreIsRefusedHoweverDeepTheText) {
  // The unary plus turns each lambda into a plain function pointer; two closures have different
  // types and could not share one braced list.
  for (const auto& make : {+[](std::size_t d) { return nested(d); }, +[](std::size_t d) { return deep_objects(d); }}) {
    auto at_limit = parse_json(make(kMaxDepth));
    ASSERT_TRUE(at_limit) << at_limit.error();
    EXPECT_EQ(*at_limit, *parse_json(make(kMaxDepth)));  // comparing (and copying) it is safe
    for (const std::size_t depth : {kMaxDepth + 1, std::size_t{10'000}, std::size_t{1'000'000}}) {
      auto deeper = parse_json(make(depth));
      ASSERT_FALSE(deeper) << depth;
      EXPECT_EQ(deeper.error(), "recursion limit exceeded") << depth;
    }
  }
  EXPECT_FALSE(parse_json(nested(3), {.max_depth = 2}));
  EXPECT_TRUE(parse_json(nested(2), {.max_depth = 2}));
}

TEST(ParseJson, ARepeatedKeyKeepsItsLastValueUnlessTheCallerRefusesIt) {
  auto last = parse_json(R"({"a":1,"b":2,"a":3})");
  ASSERT_TRUE(last);
  EXPECT_EQ(last->dump(), R"({"a":3,"b":2})");

  std::string seen;
  // The hook sees the object as it stood before the repeat, with one entry, and the string it
  // returns becomes the error of the whole parse.
  auto refused = parse_json(R"({"a":1,"a":2})", {.on_repeated_key = [&](const auto& object, const std::string& key) {
                                                   seen = key + " of " + std::to_string(object.size());
                                                   return std::optional<std::string>("duplicate " + key);
                                                 }});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "duplicate a");
  EXPECT_EQ(seen, "a of 1");
}

TEST(ParseJson, SyntaxErrorsSayWhereAndQuoteLittleOfTheText) {
  auto bad = parse_json("[1,tru]");
  ASSERT_FALSE(bad);
  // Column 7 is the closing bracket, the character at which "tru" can no longer become "true".
  EXPECT_EQ(bad.error(), "parse error at line 1, column 7: syntax error while parsing value - invalid literal; "
                         "last read: '1,tru]'");
  EXPECT_FALSE(parse_json("[1] 2")) << "only white space may follow the document";
  EXPECT_FALSE(parse_json("\"\xFF\"")) << "strings are UTF-8";

  // An unterminated string the size of a large answer: the library quotes all of it as "last read".
  auto unterminated = parse_json("\"" + std::string(1 << 20, 'x') + "\xFF");
  ASSERT_FALSE(unterminated);
  // The 3 leaves room for the ellipsis that marks a cut, which takes three bytes in UTF-8.
  EXPECT_LE(unterminated.error().size(), text::kExcerptChars + 3);
  EXPECT_TRUE(text::is_valid_utf8(unterminated.error()));
}

}  // namespace
}  // namespace orvane::runtime::json
