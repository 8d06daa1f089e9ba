#include "config/toml_nesting.hpp"

#include <string>
#include <vector>

namespace orvane::core::config_toml {
namespace {

// The index of the last character of the string that begins at text[i] (a quote); the lines of a multi-line
// string are counted into `line`. A one-line string that the line ends ends there, so that the line's end is
// read as one.
std::size_t string_end(std::string_view text, std::size_t i, std::size_t& line) {
  const char quote = text[i];
  const std::string delimiter(3, quote);
  const bool escapes = quote == '"';
  const bool multi_line = text.substr(i, 3) == delimiter;
  for (std::size_t j = i + (multi_line ? 3 : 1); j < text.size(); ++j) {
    const char c = text[j];
    if (escapes && c == '\\') {
      // The escaped character (a line-ending backslash's line break included) is the string's.
      if (++j < text.size() && text[j] == '\n') {
        if (!multi_line) return j - 1;
        ++line;
      }
      continue;
    }
    if (c == '\n') {
      if (!multi_line) return j - 1;
      ++line;
      continue;
    }
    if (c != quote) continue;
    if (!multi_line) return j;
    if (text.substr(j, 3) != delimiter) continue;
    j += 2;
    // Up to two quotes beside the closing delimiter still belong to the string.
    for (int extra = 0; extra < 2 && j + 1 < text.size() && text[j + 1] == quote; ++extra) ++j;
    return j;
  }
  return text.size() - 1;
}

}  // namespace

std::optional<std::size_t> line_nesting_beyond(std::string_view text, std::size_t limit) {
  enum class Reading { key, header, value };
  // An inline table or an array that is open: the level its members' keys start from, or its elements' level.
  struct Open {
    char bracket;
    std::size_t level;
  };
  std::vector<Open> open;
  std::size_t line = 1;
  Reading reading = Reading::key;
  bool line_start = true;
  std::size_t table = 0;     // the level the keys under the current header start from
  std::size_t segments = 1;  // of the key or header being read
  bool array_header = false;
  std::size_t level = 0;  // of the value being read

  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\n') {
      ++line;
      if (open.empty()) {
        reading = Reading::key;
        segments = 1;
        line_start = true;
      }
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\r') continue;
    if (c == '#') {
      while (i + 1 < text.size() && text[i + 1] != '\n') ++i;
      continue;
    }
    const bool first_on_line = line_start;
    line_start = false;
    if (c == '"' || c == '\'') {
      i = string_end(text, i, line);
      continue;
    }
    switch (reading) {
      case Reading::header:
        if (c == '.') {
          ++segments;
        } else if (c == ']') {
          // The tables of an array of tables sit one level inside their array.
          table = segments + (array_header ? 1 : 0);
          if (table > limit) return line;
          reading = Reading::value;
        }
        break;
      case Reading::key:
        if (first_on_line && open.empty() && c == '[') {
          array_header = i + 1 < text.size() && text[i + 1] == '[';
          if (array_header) ++i;
          reading = Reading::header;
          segments = 1;
        } else if (c == '.') {
          ++segments;
        } else if (c == '=') {
          level = (open.empty() ? table : open.back().level) + segments;
          if (level > limit) return line;
          reading = Reading::value;
        } else if (c == '}' && !open.empty()) {
          open.pop_back();
          reading = Reading::value;
        }
        break;
      case Reading::value:
        if (c == '{') {
          open.push_back({'{', level});
          reading = Reading::key;
          segments = 1;
        } else if (c == '[') {
          open.push_back({'[', ++level});
          if (level > limit) return line;
        } else if (c == ',' && !open.empty()) {
          if (open.back().bracket == '{') {
            reading = Reading::key;
            segments = 1;
          } else {
            level = open.back().level;
          }
        } else if ((c == '}' || c == ']') && !open.empty()) {
          open.pop_back();
        }
        break;
    }
  }
  return std::nullopt;
}

}  // namespace orvane::core::config_toml
