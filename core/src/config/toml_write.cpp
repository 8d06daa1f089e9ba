/*
 * Builds TOML text in one growing string. The typed methods format their value and pass it to
 * line(), while header() opens a table that the following lines belong to. A value out of range
 * does not stop the writing: it is remembered in error_, so callers write everything and check
 * once, in finish().
 */
#include "config/toml_write.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "runtime/text/utf8.hpp"

namespace orvane::core::config_toml {

std::string toml_string(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  while (!text.empty()) {
    // A negative length marks ill-formed input. One byte is dropped per replacement character, so
    // the bytes FF FE become two of them and scanning resumes right after.
    const int length = runtime::text::utf8_sequence(text);
    if (length < 0) {
      out += "\xEF\xBF\xBD";
      text.remove_prefix(1);
      continue;
    }
    if (length > 1) {
      out.append(text.substr(0, static_cast<std::size_t>(length)));
      text.remove_prefix(static_cast<std::size_t>(length));
      continue;
    }
    const char c = text.front();
    text.remove_prefix(1);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{:04X}", static_cast<unsigned>(static_cast<unsigned char>(c)));
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

std::string toml_float(double value) {
  // NaN and infinity are handled first, because the suffix step below would turn "inf" into
  // "inf.0".
  if (std::isnan(value)) return std::signbit(value) ? "-nan" : "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  std::string text = fmt::format("{}", value);
  // 3.0 formats as "3" and gains ".0"; "1e+30" already reads as a float and stays.
  if (text.find_first_of(".eE") == std::string::npos) text += ".0";
  return text;
}

void TomlWriter::header(std::string_view header) {
  if (!out_.empty()) out_ += '\n';
  out_ += header;
  out_ += '\n';
}

void TomlWriter::line(std::string_view key, std::string_view value) {
  out_ += key;
  out_ += " = ";
  out_ += value;
  out_ += '\n';
}

void TomlWriter::integer(std::string_view key, std::int64_t value) { line(key, fmt::format("{}", value)); }

void TomlWriter::unsigned_integer(std::string_view key, std::uint64_t value) {
  if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    // Keeps the first error only. The line below is still written, but finish() then returns the
    // error instead of the text.
    if (!error_) error_ = fmt::format("`{}` = {} is out of range for a TOML integer", key, value);
  }
  line(key, fmt::format("{}", value));
}

runtime::Result<std::string, std::string> TomlWriter::finish() && {
  if (error_) return runtime::unexpected(std::move(*error_));
  return std::move(out_);
}

}  // namespace orvane::core::config_toml
