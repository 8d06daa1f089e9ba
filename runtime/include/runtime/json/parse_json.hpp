#pragma once
// The one parser of JSON text into nlohmann's value for every text that comes from outside: page calls, broker
// answers and pushes, market-data replies, and the strict reader's records (core/json/strict_reader builds on it).
//
// nlohmann's own parse has no depth limit. Its parse is iterative, but copying, dumping and comparing a value
// recurse once per level, so a text nested some ten thousand levels deep (a few kilobytes from a page or a peer)
// later exhausts the stack of whatever thread touches it. Here nesting beyond the limit fails the parse before
// any value deeper than the limit exists.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "runtime/result.hpp"

namespace orvane::runtime::json {

// Far deeper than any message of ours or of a peer (the deepest real ones nest a handful of levels), far below
// what a thread's stack takes.
inline constexpr std::size_t kMaxDepth = 128;

// The error of a text nested deeper than the limit, for callers that treat it apart from other unreadable text.
inline constexpr std::string_view kTooDeep = "recursion limit exceeded";

struct ParseLimits {
  // Arrays and objects inside each other; one more fails with kTooDeep.
  std::size_t max_depth = kMaxDepth;
  // Asked for each key that its object already holds; an error text fails the parse with that text, nothing
  // lets the last value stand. Unset, the last value stands, as with nlohmann's own parse.
  std::function<std::optional<std::string>(const nlohmann::json::object_t& object, const std::string& key)>
      on_repeated_key;
};

// One JSON document; nothing but white space may follow it, and strings must be valid UTF-8. A syntax error
// says where: "parse error at line 1, column 5: syntax error while parsing value - invalid literal; last read:
// 'tru,'", quoting at most a few hundred characters of the text, invalid UTF-8 replaced.
Result<nlohmann::json, std::string> parse_json(std::string_view text, const ParseLimits& limits = {});

}  // namespace orvane::runtime::json
