/*
 * Checks the byte-level layer beneath the messages: the length prefix, the writer that builds a
 * payload field by field, and the reader that takes one apart. Writer and reader both remember a
 * failure instead of throwing, so calls can be chained and the outcome checked at the end, through
 * finish() or ok() and error(). Both number fields from 1 in their error texts.
 */
#include "net/tws/wire.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "fields.hpp"

namespace orvane::net::tws {
namespace {

TEST(TwsFrame, LengthIsFourBytesBigEndian) {
  // 258 bytes give a prefix with two different non-zero bytes, 01 02, so a swapped byte order
  // would show.
  const std::string body(0x0102, 'x');
  const auto f = frame(body);
  ASSERT_EQ(f.size(), body.size() + 4);
  EXPECT_EQ(f.substr(0, 4), std::string("\x00\x00\x01\x02", 4));
}

TEST(TwsFieldWriter, WritesNumbersAsTheServerReadsThem) {
  FieldWriter w("test");
  // Unset optionals and infinity become empty fields, and 100.0 is written without a decimal part.
  w.integer(-1).integer(std::optional<std::int64_t>{}).number(100.0).number(0.25).number(std::optional<double>{});
  w.number(std::numeric_limits<double>::infinity()).boolean(true).boolean(false).text("AAPL");
  auto p = std::move(w).finish();
  ASSERT_TRUE(p) << p.error().text;
  EXPECT_EQ(test::fields_of(*p), (std::vector<std::string>{"-1", "", "100", "0.25", "", "", "1", "0", "AAPL"}));
}

struct RefusalCase {
  const char* name;
  std::string text;
  const char* expected;  // substring of the refusal, or nullptr when the text is fine
};

TEST(TwsFieldWriter, RefusesTextsTheProtocolCannotCarry) {
  const RefusalCase cases[] = {
      {"nul", std::string("DU1\0x", 5), "field 2 holds a NUL byte at offset 3"},
      {"lone continuation byte", "a\x80", "field 2 holds a byte that is not UTF-8 at offset 1"},
      {"truncated sequence", "\xC3", "not UTF-8 at offset 0"},
      {"overlong encoding", "\xC0\xAF", "not UTF-8"},
      {"surrogate", "\xED\xA0\x80", "not UTF-8"},
      {"latin-1 byte", "Z\xFCrich", "not UTF-8 at offset 1"},
      {"plain UTF-8", "Zürich € 𝄞", nullptr},
  };
  for (const auto& c : cases) {
    FieldWriter w("placeOrder");
    // The bad text sits between two good ones, so the error must name field 2 and survive the
    // later write. Offsets count bytes from 0: in "DU1\0x" the NUL is at 3.
    w.text("first").text(c.text).text("after");
    auto p = std::move(w).finish();
    if (!c.expected) {
      EXPECT_TRUE(p) << c.name;
      continue;
    }
    ASSERT_FALSE(p) << c.name;
    EXPECT_NE(p.error().text.find("placeOrder refused before sending"), std::string::npos) << c.name;
    EXPECT_NE(p.error().text.find(c.expected), std::string::npos) << c.name << ": " << p.error().text;
  }
}

TEST(TwsFieldReader, ReadsUnsetMarkersAsAbsent) {
  const auto p = test::payload({"", "2147483647", "9223372036854775807", "1.7976931348623157E308", "", "12.5",
                                "Infinity", "1e999", "x"});
  FieldReader r(p);
  EXPECT_EQ(r.optional_integer(), std::nullopt);
  EXPECT_EQ(r.optional_integer(), std::nullopt);
  EXPECT_EQ(r.decimal(), std::nullopt);
  EXPECT_EQ(r.optional_number(), std::nullopt);
  EXPECT_EQ(r.number(), 0);  // empty counts as zero where a value is required
  EXPECT_EQ(r.decimal(), 12.5);
  EXPECT_EQ(r.number(), std::numeric_limits<double>::infinity());
  // 1e999 overflows a double and reads as infinity, not as an error.
  EXPECT_EQ(r.number(), std::numeric_limits<double>::infinity());
  EXPECT_TRUE(r.ok());
  // A failed read still returns 0, so only ok() tells it from a real zero.
  EXPECT_EQ(r.integer(), 0);
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "field 9: not an integer: \"x\"");
}

TEST(TwsFieldReader, MissingAndUnterminatedFieldsAreErrors) {
  const auto one_field = test::payload({"1"});
  FieldReader missing(one_field);
  missing.skip();
  EXPECT_EQ(missing.text(), "");
  EXPECT_EQ(missing.error(), "field 2: missing");

  const std::string unterminated("1\0abc", 5);
  FieldReader r(unterminated);
  // Skipping also checks for the terminator: field 1 passes, then "abc" has no NUL.
  r.skip(2);
  EXPECT_EQ(r.error(), "field 2: not terminated");
}

}  // namespace
}  // namespace orvane::net::tws
