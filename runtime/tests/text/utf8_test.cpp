#include "runtime/text/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvane::runtime::text {
namespace {

TEST(Utf8Sequence, LengthOfEachWellFormedFormAndOfEachMaximalIllFormedSubpart) {
  struct Case {
    std::string bytes;
    int sequence;
  };
  const std::vector<Case> cases{
      {"A", 1},
      {"\xC2\x80", 2},          // U+0080, the first two-byte character
      {"\xDF\xBF", 2},          // U+07FF
      {"\xE0\xA0\x80", 3},      // U+0800, the first three-byte character
      {"\xED\x9F\xBF", 3},      // U+D7FF, just below the surrogates
      {"\xEE\x80\x80", 3},      // U+E000, just above them
      {"\xF0\x90\x80\x80", 4},  // U+10000
      {"\xF4\x8F\xBF\xBF", 4},  // U+10FFFF, the last character
      {"\x80", -1},             // a stray continuation byte
      {"\xC0\xAF", -1},         // overlong '/': C0 never starts a sequence
      {"\xC1\xBF", -1},
      {"\xE0\x9F\xBF", -1},      // overlong three-byte form
      {"\xED\xA0\x80", -1},      // a UTF-16 surrogate
      {"\xF0\x8F\xBF\xBF", -1},  // overlong four-byte form
      {"\xF4\x90\x80\x80", -1},  // above U+10FFFF
      {"\xF5\x80\x80\x80", -1},
      {"\xFF", -1},
      {"\xC3", -1},  // cut off at the end of the text
      {"\xE2\x82", -2},
      {"\xE2\x82z", -2},  // cut off by the next character: one replacement for both bytes
      {"\xF0\x9F\x93", -3},
      {"\xF0\x9F\x93z", -3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    EXPECT_EQ(utf8_sequence(c.bytes), c.sequence);
    EXPECT_EQ(is_valid_utf8(c.bytes), c.sequence > 0);
  }
}

// The whole-text check skips ASCII eight bytes at a time: a bad byte on either side of such a block, or a
// sequence that straddles one, must still be found.
TEST(IsValidUtf8, FindsEveryIllFormedByteWhereverTheAsciiBlocksEnd) {
  const std::string ascii = "0123456789abcdefghij";
  const std::string good = "\xE2\x82\xAC";  // €
  for (std::size_t at = 0; at <= ascii.size(); ++at) {
    SCOPED_TRACE(at);
    const std::string head = ascii.substr(0, at);
    const std::string tail = ascii.substr(at);
    EXPECT_TRUE(is_valid_utf8(head + good + tail));
    EXPECT_FALSE(is_valid_utf8(head + "\xFF" + tail));
    EXPECT_FALSE(is_valid_utf8(head + "\xE2\x82" + tail));
    EXPECT_FALSE(is_valid_utf8(head + good + tail + "\xED\xA0\x80"));
  }
  EXPECT_TRUE(is_valid_utf8(""));
}

}  // namespace
}  // namespace orvane::runtime::text
