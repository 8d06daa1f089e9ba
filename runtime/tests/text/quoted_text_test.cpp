/*
 * Checks the escaping that keeps arbitrary text on one line: control characters and Unicode line
 * separators become escapes, while other characters and ill-formed bytes pass through unchanged.
 */
#include "runtime/text/quoted_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvane::runtime::text {
namespace {

TEST(QuotedText, KeepsTheTextOnItsLine) {
  struct Case {
    std::string in;
    std::string quoted;
  };
  const std::vector<Case> cases{
      {"plain", R"("plain")"},
      {"a\nb\r\tc", R"("a\nb\r\tc")"},
      {"back\\slash \"q\"", R"("back\\slash \"q\"")"},
      {std::string("nul\0x", 5), R"("nul\0x")"},
      {"\x01\x1B[31m\x1F\x7F", R"("\u{1}\u{1b}[31m\u{1f}\u{7f}")"},
      {"a\xC2\x85"
       "b\xE2\x80\xA8"
       "c\xE2\x80\xA9",
       R"("a\u{85}b\u{2028}c\u{2029}")"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xE2\x80\x94", "\"caf\xC3\xA9 \xE2\x82\xAC \xE2\x80\x94\""},
      {"bad\xFF\xE2\x80", "\"bad\xFF\xE2\x80\""},  // ill-formed bytes kept
      {"", R"("")"},
  };
  for (const auto& c : cases) {
    // PrintToString escapes the control bytes of the input, so a failure message stays readable.
    SCOPED_TRACE(testing::PrintToString(c.in));
    EXPECT_EQ(text::quoted(c.in), c.quoted);  // qualified: std::quoted is found by ADL too
  }
}

TEST(QuotedText, QuotesStayUnescapedWhenAsked) {
  std::string out = "msg=";
  // With false, the quotation marks stay as they are but the line feed is still escaped, and the
  // result is added after the text already in the string.
  append_escaped(out, "say \"hi\"\n", false);
  EXPECT_EQ(out, "msg=say \"hi\"\\n");
}

}  // namespace
}  // namespace orvane::runtime::text
