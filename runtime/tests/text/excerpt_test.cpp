#include "runtime/text/excerpt.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/text/utf8.hpp"

namespace orvane::runtime::text {
namespace {

TEST(Excerpt, CountsCharactersNeverSplitsOneAndReplacesWhatIsNotUtf8) {
  struct Case {
    std::string text;
    std::size_t count;
    std::string leading;
    bool cut;
  };
  const std::vector<Case> cases{
      {"abc", 5, "abc", false},
      {"abc", 2, "ab", true},
      {"\xC3\xA9t\xC3\xA9", 2, "\xC3\xA9t", true},         // é is two bytes and one character
      {"\xF0\x9F\x93\x88up", 1, "\xF0\x9F\x93\x88", true},  // a four-byte character stays whole
      {"a\xFF" "b", 3, "a\xEF\xBF\xBD" "b", false},          // a stray byte counts as one, replaced
      {"a\xE2\x82", 2, "a\xEF\xBF\xBD", false},              // a character cut off by the end of the text
      {"", 3, "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(leading_chars(c.text, c.count), c.leading) << c.text;
    const std::string marked = excerpt(c.text, c.count);
    EXPECT_TRUE(is_valid_utf8(marked));
    EXPECT_EQ(marked, c.leading + (c.cut ? "\xE2\x80\xA6" : "")) << c.text;
  }
}

TEST(Excerpt, AMegabyteAnswerBecomesAFewHundredCharacters) {
  const std::string answer(1 << 20, 'x');
  const std::string cut = excerpt(answer);
  EXPECT_EQ(cut, std::string(kExcerptChars, 'x') + "\xE2\x80\xA6");
}

}  // namespace
}  // namespace orvane::runtime::text
