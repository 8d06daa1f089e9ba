/*
 * Pins down the text of doubles in three layouts, Json, Debug and Plain, first with exact strings
 * at the points where a layout changes, then by reading random values back. The layouts share
 * their digits and differ in exponent, padding and trailing ".0".
 */
#include "runtime/text/shortest_float.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace orvane::runtime::text {
namespace {

TEST(ShortestFloat, EachFormAtTheBoundariesOfItsLayout) {
  struct Case {
    double value;
    std::string json;
    std::string debug;
    std::string plain;
  };
  // Json turns to an exponent at 1e15 and Debug at 1e16, both already at 1e-5; Plain never does.
  // Json also signs a positive exponent and pads it to two digits: 1e-05 against 1e-5.
  const std::vector<Case> cases{
      {0.0, "0.0", "0.0", "0"},
      {-0.0, "-0.0", "-0.0", "-0"},
      {100, "100.0", "100.0", "100"},
      {-2.25, "-2.25", "-2.25", "-2.25"},
      {0.1 + 0.2, "0.30000000000000004", "0.30000000000000004", "0.30000000000000004"},
      {1e-4, "0.0001", "0.0001", "0.0001"},
      {1e-5, "1e-05", "1e-5", "0.00001"},
      {1.5e-7, "1.5e-07", "1.5e-7", "0.00000015"},
      {123456789012345.0, "123456789012345.0", "123456789012345.0", "123456789012345"},
      {1e15, "1e+15", "1000000000000000.0", "1000000000000000"},
      {9999999999999998, "9.999999999999998e+15", "9999999999999998.0", "9999999999999998"},
      {1e16, "1e+16", "1e16", "10000000000000000"},
      {-1.5e16, "-1.5e+16", "-1.5e16", "-15000000000000000"},
      {1.7976931348623157e308, "1.7976931348623157e+308", "1.7976931348623157e308",
       "17976931348623157" + std::string(292, '0')},
      {5e-324, "5e-324", "5e-324", "0." + std::string(323, '0') + "5"},
      {-5e-324, "-5e-324", "-5e-324", "-0." + std::string(323, '0') + "5"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN", "NaN", "NaN"},
      {std::numeric_limits<double>::infinity(), "inf", "inf", "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf", "-inf", "-inf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(shortest(c.value, FloatForm::Json), c.json);
    EXPECT_EQ(shortest(c.value, FloatForm::Debug), c.debug);
    EXPECT_EQ(shortest(c.value, FloatForm::Plain), c.plain);
  }
  std::string out = "x=";
  append_shortest(out, 1.5, FloatForm::Json);
  EXPECT_EQ(out, "x=1.5");
}

TEST(ShortestFloat, EveryFormReadsBackToTheSameValue) {
  // The fixed seed makes each run test the same values.
  std::mt19937_64 rng(7);
  std::uniform_int_distribution<std::uint64_t> bits;
  for (int i = 0; i < 20000; ++i) {
    double v;
    const std::uint64_t b = bits(rng);
    // Random bit patterns reach the whole range of exponents, which a uniform choice of values
    // would hardly do.
    std::memcpy(&v, &b, sizeof v);
    // NaN compares unequal even to itself, and infinities have no digits to check.
    if (!std::isfinite(v)) continue;
    for (const FloatForm form : {FloatForm::Json, FloatForm::Debug, FloatForm::Plain}) {
      const std::string text = shortest(v, form);
      EXPECT_EQ(std::strtod(text.c_str(), nullptr), v) << text;
    }
  }
}

}  // namespace
}  // namespace orvane::runtime::text
