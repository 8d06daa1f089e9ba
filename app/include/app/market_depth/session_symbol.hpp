#pragma once
// The symbol as the market-depth session takes it from the page, with the trading commands' upper-casing, so
// the session's symbol and the broker's records compare alike.
#include <string>
#include <string_view>

#include "runtime/result.hpp"

namespace orvane::app {

inline constexpr std::string_view kSymbolCannotBeEmpty = "Symbol cannot be empty";

// White space (Unicode's) trimmed at both ends, then the full Unicode upper-casing of upper_case
// (app/trading/symbol_case.hpp).
std::string session_symbol(std::string_view symbol);

// session_symbol, or "Symbol cannot be empty" when nothing is left of it.
runtime::Result<std::string, std::string> normalized_symbol(std::string_view symbol);

}  // namespace orvane::app
