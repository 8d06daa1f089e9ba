#pragma once
// A hand-made TOML writer: toml++ keeps tables as sorted maps and would reorder the keys, while the
// configuration is written in its records' key order.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config/hotkey_binding.hpp"
#include "runtime/result.hpp"

namespace orvane::core::config_toml {

// A TOML basic string. Ill-formed UTF-8 (which no reader hands over) is written as U+FFFD, so that the file
// always loads again.
std::string toml_string(std::string_view text);
// Shortest text that reads back to the same double; a whole number keeps ".0" so it stays a float.
std::string toml_float(double value);

class TomlWriter {
 public:
  // "[name]" or "[[name]]"; one blank line before it unless it is the first line.
  void header(std::string_view header);
  void text(std::string_view key, std::string_view value) { line(key, toml_string(value)); }
  void boolean(std::string_view key, bool value) { line(key, value ? "true" : "false"); }
  void integer(std::string_view key, std::int64_t value);
  // TOML integers are signed 64-bit: a larger value makes the whole text fail (see finish).
  void unsigned_integer(std::string_view key, std::uint64_t value);
  void number(std::string_view key, double value) { line(key, toml_float(value)); }
  void line(std::string_view key, std::string_view value);
  // Lines written by another writer, such as a section's body.
  void append(std::string_view lines) { out_ += lines; }

  // The text, or the first value that has no TOML form.
  runtime::Result<std::string, std::string> finish() &&;
  // For writers that cannot fail (no unsigned integers).
  const std::string& str() const { return out_; }

 private:
  std::string out_;
  std::optional<std::string> error_;
};

// `hotkeys = []` for an empty list: a plain value, so it must come before the first table header.
void write_empty_hotkeys(TomlWriter& writer, const std::vector<HotkeyBinding>& hotkeys);
// One `[[hotkeys]]` table per binding; nothing for an empty list.
void write_hotkey_tables(TomlWriter& writer, const std::vector<HotkeyBinding>& hotkeys);

}  // namespace orvane::core::config_toml
