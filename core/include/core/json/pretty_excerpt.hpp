#pragma once
// A peer's JSON as an error text shows it: indented by two blanks per level, as nlohmann's dump(2) writes it,
// but only its beginning. Indenting costs two blanks per level on every line, so an answer of a megabyte nested a
// hundred levels deep would come to a hundred times that in full; the writer stops once the excerpt is full.
#include <cstddef>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "runtime/text/excerpt.hpp"

namespace orvane::core::json {

// At most `count` characters of the indented text, "…" marking a cut. `value` must come from a depth-limited
// parse (runtime::json::parse_json): the writer recurses once per level.
std::string pretty_excerpt(const nlohmann::json& value, std::size_t count = runtime::text::kExcerptChars);

}  // namespace orvane::core::json
