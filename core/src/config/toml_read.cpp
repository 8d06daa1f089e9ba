/*
 * Turns parsed TOML nodes into C++ values and failures into messages that start with the key's
 * path. Text enters through parse_document, which checks the nesting before toml++ sees it; the
 * header's templates then walk the resulting table and pick a read_value overload by member type.
 * An overload assigns `out` only after the node's kind has been accepted, so a failed read leaves
 * the earlier value in place.
 */
#include "config/toml_read.hpp"

#include <fmt/format.h>

#include <sstream>

#include "config/toml_nesting.hpp"

namespace orvane::core::config_toml {

// "l2" and "depth" give "l2.depth"; an empty path stands for the top level and must not produce a
// leading dot.
std::string join_path(std::string_view path, std::string_view key) {
  if (path.empty()) return std::string(key);
  return fmt::format("{}.{}", path, key);
}

namespace {

std::string describe(const toml::node& value) {
  switch (value.type()) {
    case toml::node_type::table:
      return "map";
    case toml::node_type::array:
      return "sequence";
    case toml::node_type::string:
      // Never the text itself: a misplaced value may be a password.
      return "string";
    case toml::node_type::integer:
      return fmt::format("integer `{}`", value.as_integer()->get());
    case toml::node_type::floating_point:
      return fmt::format("floating point `{}`", value.as_floating_point()->get());
    case toml::node_type::boolean:
      return fmt::format("boolean `{}`", value.as_boolean()->get());
    case toml::node_type::date:
      return "date";
    case toml::node_type::time:
      return "time";
    case toml::node_type::date_time:
      return "date-time";
    case toml::node_type::none:
      break;
  }
  return "nothing";
}

std::string at(std::string_view path, std::string message) {
  if (path.empty()) return message;
  return fmt::format("{}: {}", path, message);
}

}  // namespace

std::string invalid_type(const toml::node& value, std::string_view expected, std::string_view path) {
  return at(path, fmt::format("invalid type: {}, expected {}", describe(value), expected));
}

std::string invalid_length(std::size_t length, std::string_view expected, std::string_view path) {
  return at(path, fmt::format("invalid length {}, expected {}", length, expected));
}

std::string missing_field(std::string_view field, std::string_view path) {
  return at(path, fmt::format("missing field `{}`", field));
}

Read read_value(const toml::node& value, std::string& out, const std::string& path) {
  const auto* text = value.as_string();
  if (text == nullptr) return unexpected(invalid_type(value, "a string", path));
  out = text->get();
  return {};
}

// Reads into a local string first, so that a failure does not engage the optional. A key that is
// present engages it even when its text is empty.
Read read_value(const toml::node& value, std::optional<std::string>& out, const std::string& path) {
  std::string text;
  if (auto read = read_value(value, text, path); !read) return read;
  out = std::move(text);
  return {};
}

Read read_value(const toml::node& value, bool& out, const std::string& path) {
  const auto* flag = value.as_boolean();
  if (flag == nullptr) return unexpected(invalid_type(value, "a boolean", path));
  out = flag->get();
  return {};
}

Read read_value(const toml::node& value, std::uint64_t& out, const std::string& path) {
  const auto* integer = value.as_integer();
  if (integer == nullptr) return unexpected(invalid_type(value, "u64", path));
  // Without this check the cast would wrap -1 to 18446744073709551615. No upper check is needed,
  // as a TOML integer is a signed 64-bit value and fits.
  if (integer->get() < 0) {
    return unexpected(at(path, fmt::format("invalid value: integer `{}`, expected u64", integer->get())));
  }
  out = static_cast<std::uint64_t>(integer->get());
  return {};
}

Read read_value(const toml::node& value, double& out, const std::string& path) {
  if (const auto* number = value.as_floating_point()) {
    out = number->get();
    return {};
  }
  // Lets `1` stand for `1.0`. Integers beyond 2^53 in magnitude may be rounded by the conversion.
  if (const auto* integer = value.as_integer()) {
    out = static_cast<double>(integer->get());
    return {};
  }
  return unexpected(invalid_type(value, "f64", path));
}

Read read_value(const toml::node& value, std::optional<double>& out, const std::string& path) {
  double number = 0.0;
  if (auto read = read_value(value, number, path); !read) return read;
  out = number;
  return {};
}

Result<toml::table, std::string> parse_document(std::string_view text) {
  if (auto line = line_nesting_beyond(text, kMaxNesting)) {
    return unexpected(fmt::format("nested deeper than {} levels at line {}", kMaxNesting, *line));
  }
  // toml++ reports syntax errors by throwing; catching them here lets callers deal with a Result
  // alone.
  try {
    return toml::parse(text);
  } catch (const toml::parse_error& error) {
    // The position is formatted through its stream operator, hence the string stream beside fmt.
    std::ostringstream where;
    where << error.source().begin;
    return unexpected(fmt::format("{} at {}", error.description(), where.str()));
  }
}

}  // namespace orvane::core::config_toml
