#pragma once
// What the push channel's debug lines share. Lines are built only while the debug switch is on: the decoder
// runs for every quote, and a formatted line nobody reads would cost more than the quote's decoding.
#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/state/debug_log.hpp"

namespace orvane::dxtrade::detail {

template <class Make>
void debug_line(Make&& make) {
  if (core::debug_log_enabled()) core::debug_log(make());
}

// The body as compact JSON, keys in ascending byte order, invalid UTF-8 replaced.
std::string raw_body(const nlohmann::json& body);
// At most the first `count` characters (not bytes) of the text, invalid UTF-8 replaced first, so a cut never
// splits a character.
std::string first_chars(std::string_view text, std::size_t count);

}  // namespace orvane::dxtrade::detail
