#pragma once
// Symbols typed on the page are compared with the broker's records in upper case.
#include <string>
#include <string_view>

namespace orvane::app {

// The full Unicode upper-case mapping of every character, the same in every locale: one character may become
// several ("straße" becomes "STRASSE"). Ill-formed UTF-8 bytes are kept as they are.
std::string upper_case(std::string_view text);

}  // namespace orvane::app
