#include "app/trading/symbol_case.hpp"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/utypes.h>

#include <cstdint>
#include <limits>

namespace orvane::app {

namespace {

std::string ascii_upper_case(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

}  // namespace

std::string upper_case(std::string_view text) {
  // ICU measures texts in 32 bits; a longer one is no symbol anyone typed.
  if (text.size() > static_cast<std::size_t>(std::numeric_limits<int32_t>::max())) return ascii_upper_case(text);
  std::string out;
  out.reserve(text.size());
  icu::StringByteSink<std::string> sink(&out);
  UErrorCode status = U_ZERO_ERROR;
  // The root locale: a Turkish or Lithuanian desktop must not change what a symbol matches.
  icu::CaseMap::utf8ToUpper("", 0, icu::StringPiece(text.data(), static_cast<int32_t>(text.size())), sink, nullptr,
                            status);
  // Only running out of memory fails here.
  if (U_FAILURE(status)) return ascii_upper_case(text);
  return out;
}

}  // namespace orvane::app
