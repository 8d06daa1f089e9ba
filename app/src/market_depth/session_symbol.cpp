/*
 * Trims Unicode white space from both ends of a UTF-8 symbol and upper-cases the rest;
 * normalized_symbol goes through the same steps and turns an empty result into an error.
 */
#include "app/market_depth/session_symbol.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>

#include "app/trading/symbol_case.hpp"

namespace orvane::app {

std::string session_symbol(std::string_view symbol) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(symbol.data());
  const auto length = static_cast<int32_t>(std::min<std::size_t>(symbol.size(), INT32_MAX));
  int32_t begin = 0;
  while (begin < length) {
    int32_t next = begin;
    UChar32 c = 0;
    U8_NEXT(bytes, next, length, c);
    // A malformed sequence decodes to a negative value and stops the trim, so broken bytes stay in
    // the symbol.
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    begin = next;
  }
  int32_t end = length;
  // All-blank text leaves begin equal to length, so this loop is skipped.
  while (end > begin) {
    int32_t previous = end;
    UChar32 c = 0;
    U8_PREV(bytes, begin, previous, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = previous;
  }
  return upper_case(symbol.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin)));
}

runtime::Result<std::string, std::string> normalized_symbol(std::string_view symbol) {
  auto normalized = session_symbol(symbol);
  if (normalized.empty()) return runtime::unexpected(std::string(kSymbolCannotBeEmpty));
  return normalized;
}

}  // namespace orvane::app
