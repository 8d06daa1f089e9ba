/*
 * Checks pretty_excerpt on both sides of its limit: a short value must equal nlohmann's two-space
 * dump, and a huge one must come out cut, with an ellipsis at its end.
 */
#include "core/json/pretty_excerpt.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "runtime/json/parse_json.hpp"

namespace orvane::core::json {
namespace {

using nlohmann::json;

TEST(PrettyExcerpt, AShortValueReadsAsNlohmannIndentsIt) {
  for (const char* text : {R"({"loginInfoTO":{"successful":false,"reason":"bad password"},"list":[1,2.5,null,[],{}]})",
                           R"([])", R"("caf\u00e9 \"q\"")", R"({"a":{"b":{"c":[true]}}})"}) {
    const json value = json::parse(text);
    EXPECT_EQ(pretty_excerpt(value, 10'000), value.dump(2)) << text;
  }
}

TEST(PrettyExcerpt, ALargeDeepAnswerStopsAtTheExcerpt) {
  // A megabyte of objects 100 levels deep: indented in full it would take some 50 megabytes.
  std::string level;
  for (int i = 0; i < 100; ++i) level += R"({"k":)";
  level += "1" + std::string(100, '}');
  std::string text = "[" + level;
  while (text.size() < (1u << 20)) text += "," + level;
  text += "]";
  auto value = runtime::json::parse_json(text);
  ASSERT_TRUE(value) << value.error();

  const std::string cut = pretty_excerpt(*value, 300);
  // A one-element array serves as reference because the first 200 bytes never leave the first
  // element.
  EXPECT_EQ(cut.rfind(json::parse("[" + level + "]").dump(2).substr(0, 200), 0), 0u);
  EXPECT_EQ(cut.substr(cut.size() - 3), "\xE2\x80\xA6");
  // 303 is the limit of 300 plus the ellipsis, which takes three bytes in UTF-8.
  EXPECT_LE(cut.size(), 303u);
}

}  // namespace
}  // namespace orvane::core::json
