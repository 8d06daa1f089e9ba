#include "core/json/text_writer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

#include <nlohmann/json.hpp>

#include "testkit/hostile_texts.hpp"

namespace orvane::core::json {
namespace {

std::string double_text(double v) {
  std::string out;
  append_double(out, v);
  return out;
}

std::string string_text(std::string_view v) {
  std::string out;
  append_string(out, v);
  return out;
}

TEST(AppendDouble, WritesShortestFormWithFractionForWholeValues) {
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {100.0, "100.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {-3.0, "-3.0"},
      {0.1, "0.1"},
      {12.5, "12.5"},
      {1234567.891, "1234567.891"},
      {1e15, "1e+15"},
      {123456789012345.0, "123456789012345.0"},
      {1e16, "1e+16"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {1.5e-7, "1.5e-07"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(double_text(c.value), c.text) << c.value;
}

// Every written number reads back exactly. For everyday prices the digits also equal nlohmann's dump(), so
// the text form and a dumped value form look alike; for arbitrary bit patterns nlohmann's Grisu2 sometimes
// emits one digit more than the shortest form, which is why only the values are compared there.
TEST(AppendDouble, RoundTripsAndMatchesNlohmannOnRandomValues) {
  std::mt19937_64 rng(42);
  std::uniform_int_distribution<std::uint64_t> bits;
  std::uniform_real_distribution<double> prices(0.0, 5000.0);
  for (int i = 0; i < 20000; ++i) {
    double v;
    if (i % 2 == 0) {
      const std::uint64_t b = bits(rng);
      std::memcpy(&v, &b, sizeof v);
      if (!std::isfinite(v)) continue;
    } else {
      v = std::round(prices(rng) * 100) / 100;  // two-decimal prices, the common case
    }
    const std::string text = double_text(v);
    EXPECT_EQ(nlohmann::json::parse(text).get<double>(), v) << text;
    if (i % 2 == 1) {
      EXPECT_EQ(text, nlohmann::json(v).dump()) << v;
    }
  }
}

TEST(AppendString, EscapesOnlyWhatJsonRequires) {
  const struct {
    std::string_view in;
    const char* out;
  } cases[] = {
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string_view("\x01\x1f\0", 3), R"("\u0001\u001f\u0000")"},
      {"caf\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x93\x88", "\"caf\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x93\x88\""},
      {"/\x7f", "\"/\x7f\""},
  };
  for (const auto& c : cases) EXPECT_EQ(string_text(c.in), c.out);
}

TEST(AppendString, ReplacesEachInvalidSequenceWithOneReplacementCharacter) {
  const std::string r = "\xEF\xBF\xBD";
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"a\xFF" "b", "a" + r + "b"},                 // byte that never starts a sequence
      {"\xC3", r},                                   // truncated at the end
      {"\xE2\x80z", r + "z"},                        // truncated three-byte sequence: one replacement
      {"\xC0\xAF", r + r},                           // overlong encoding
      {"\xED\xA0\x80", r + r + r},                   // UTF-16 surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},           // above U+10FFFF
      {"\x80\x80", r + r},                           // stray continuation bytes
  };
  for (const auto& c : cases) {
    EXPECT_EQ(string_text(c.in), "\"" + c.out + "\"");
    EXPECT_EQ(sanitize_utf8(c.in), c.out);
    EXPECT_FALSE(is_valid_utf8(c.in));
    // What we write must be accepted by a strict parser.
    EXPECT_TRUE(nlohmann::json::accept(string_text(c.in)));
  }
}

// An outside text comes out as one string literal that reads back as the text itself, its invalid UTF-8
// repaired: nothing in it ends the literal early, and no control character is left raw in the JSON text.
TEST(AppendString, KeepsHostileTextsInsideTheirLiteral) {
  for (const auto& [name, text] : testkit::kHostileTexts) {
    const std::string written = string_text(text);
    ASSERT_TRUE(nlohmann::json::accept(written)) << name << ": " << written;
    EXPECT_EQ(nlohmann::json::parse(written), sanitize_utf8(text)) << name;
    EXPECT_EQ(std::count_if(written.begin(), written.end(), [](unsigned char c) { return c < 0x20; }), 0) << name;
  }
}

TEST(ObjectWriter, WritesCompactMembersInOrder) {
  std::string out;
  ObjectWriter o(out);
  append_int(o.key("b"), -7);
  append_null(o.key("a"));
  append_uint(o.data_key("we\"ird"), 18446744073709551615ull);
  ArrayWriter list(o.key("list"));
  append_bool(list.next(), true);
  append_string(list.next(), "x");
  list.close();
  o.close();
  EXPECT_EQ(out, R"({"b":-7,"a":null,"we\"ird":18446744073709551615,"list":[true,"x"]})");
}

}  // namespace
}  // namespace orvane::core::json
