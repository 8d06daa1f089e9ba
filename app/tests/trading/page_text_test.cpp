/*
 * Checks three text helpers against tables of inputs: upper-casing of symbols, escaping of text
 * for log lines, and refusal of arguments that hold control characters. Escaping rewrites such
 * characters so the text can still be logged, while the refusal turns the whole set of arguments
 * down with an error naming the key.
 */
#include "app/trading/page_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/trading/symbol_case.hpp"

namespace orvane::app {
namespace {

TEST(UpperCase, FullUnicodeMappingInEveryLocale) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases{
      {"aapl", "AAPL"},
      {"brk.b", "BRK.B"},
      {"", ""},
      {"straße", "STRASSE"},       // one character becomes two
      {"ﬁat", "FIAT"},             // the ligature becomes two letters
      {"istanbul", "ISTANBUL"},    // no dotted capital I, whatever the desktop's language
      {"ǆ", "Ǆ"},
      {"ΐ", "\xCE\x99\xCC\x88\xCC\x81"},  // one character becomes three: capital iota, two accents
      {"日本", "日本"},
      {"bad\xFFutf8", "BAD\xFFUTF8"},  // ill-formed bytes kept
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(upper_case(c.in), c.out);
  }
}

TEST(EscapeLogText, NothingCanStartAnotherLine) {
  struct Case {
    std::string in;
    std::string escaped;
    std::string quoted;
  };
  // Both forms escape backslashes and control characters, but only the quoted form escapes double
  // quotes, since it adds its own around the text. The line breaks U+0085, U+2028 and U+2029 are
  // escaped too, while ordinary letters such as é stay. Some literals are split because a hex
  // escape would otherwise take the following b as another digit.
  const std::vector<Case> cases{
      {"plain text", "plain text", "\"plain text\""},
      {"a\nb", "a\\nb", "\"a\\nb\""},
      {"a\r\nb", "a\\r\\nb", "\"a\\r\\nb\""},
      {"tab\there", "tab\\there", "\"tab\\there\""},
      {"back\\slash", "back\\\\slash", "\"back\\\\slash\""},
      {"say \"hi\"", "say \"hi\"", "\"say \\\"hi\\\"\""},
      {std::string("nul\0x", 5), "nul\\0x", "\"nul\\0x\""},
      {"\x1B[31mred", "\\u{1b}[31mred", "\"\\u{1b}[31mred\""},
      {"del\x7F", "del\\u{7f}", "\"del\\u{7f}\""},
      {"a\xC2\x85" "b", "a\\u{85}b", "\"a\\u{85}b\""},
      {"a\xE2\x80\xA8" "b\xE2\x80\xA9", "a\\u{2028}b\\u{2029}", "\"a\\u{2028}b\\u{2029}\""},
      {"café €", "café €", "\"café €\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(escape_log_text(c.in), c.escaped);
    EXPECT_EQ(quoted_log_text(c.in), c.quoted);
  }
}

TEST(RefuseControlCharacters, NamesTheFirstOffendingKey) {
  EXPECT_TRUE(refuse_control_characters({{"symbol", "AAPL"}, {"destination", "Desk 1 — café"}}));
  EXPECT_TRUE(refuse_control_characters({{"symbol", ""}}));
  // The explicit length keeps the NUL and the B after it, which a plain C string would cut off.
  for (const std::string& bad : {std::string("A\nB"), std::string("A\0B", 3), std::string("A\x7F"), std::string("\t")}) {
    // Both locateId and tif are bad; the error must name locateId, which comes first.
    auto refused = refuse_control_characters({{"symbol", "AAPL"}, {"locateId", bad}, {"tif", "\n"}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Invalid locateId: control characters are not allowed");
  }
}

}  // namespace
}  // namespace orvane::app
