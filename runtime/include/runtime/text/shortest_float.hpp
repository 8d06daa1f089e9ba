#pragma once
// A double in the fewest decimal digits that read back to the same value, laid out in one of the forms that
// the program's outputs use. The three differ only in where the exponent form starts and how it is written.
#include <cstdint>
#include <string>

namespace orvane::runtime::text {

enum class FloatForm : std::uint8_t {
  // As nlohmann's dump() writes a number, so both JSON writers agree: fixed from 1e-4 to below 1e15, a whole
  // value with ".0", else d.ddde±XX (100.0, 0.0001, 1e+15, 1.5e-07).
  Json,
  // The numbers of debug lines: fixed from 1e-4 to below 1e16, a whole value with ".0", else an exponent with
  // no plus and no padding (150.0, 0.0001, 1.5e16, 1e-5).
  Debug,
  // Never an exponent, and no fraction on a whole value (100, 0.00001, 15000000000000000).
  Plain,
};

// NaN and the infinities are written NaN, inf and -inf in every form; a JSON writer puts null in their place
// before it gets here.
void append_shortest(std::string& out, double value, FloatForm form);

inline std::string shortest(double value, FloatForm form) {
  std::string out;
  append_shortest(out, value, form);
  return out;
}

}  // namespace orvane::runtime::text
