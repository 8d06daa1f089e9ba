#pragma once
// Strict readers of TOML values into configuration records. Every section may be written as a table
// (read by key, unknown keys skipped) or as an array (read by position); a value of the wrong kind fails the
// whole document. toml++ stays inside the config sources.
#include <toml++/toml.h>

#include <array>
#include <bitset>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config/broker_config.hpp"
#include "core/config/hotkey_binding.hpp"
#include "runtime/result.hpp"

namespace orvane::core::config_toml {

using runtime::Result;
using runtime::unexpected;
// The error of every reader: a description that names the key's path.
using Read = Result<void, std::string>;

std::string join_path(std::string_view path, std::string_view key);
std::string invalid_type(const toml::node& value, std::string_view expected, std::string_view path);
std::string invalid_length(std::size_t length, std::string_view expected, std::string_view path);
std::string missing_field(std::string_view field, std::string_view path);

Read read_value(const toml::node& value, std::string& out, const std::string& path);
Read read_value(const toml::node& value, std::optional<std::string>& out, const std::string& path);
Read read_value(const toml::node& value, bool& out, const std::string& path);
Read read_value(const toml::node& value, std::uint64_t& out, const std::string& path);
Read read_value(const toml::node& value, double& out, const std::string& path);
Read read_value(const toml::node& value, std::optional<double>& out, const std::string& path);

template <class S>
struct Field {
  std::string_view key;
  Read (*read)(const toml::node& value, S& out, const std::string& path);
};

template <class>
struct MemberOf;
template <class S, class V>
struct MemberOf<V S::*> {
  using type = S;
};

// A field read by the plain reader of its member's type.
template <auto Member>
constexpr Field<typename MemberOf<decltype(Member)>::type> field(std::string_view key) {
  using S = typename MemberOf<decltype(Member)>::type;
  return {key, [](const toml::node& value, S& out, const std::string& path) { return read_value(value, out.*Member, path); }};
}

// Reads `value` into `out` by the fields' keys (a table) or their order (an array); fields that are not
// given keep what `out` holds. Answers which fields were given.
template <class S, std::size_t N>
Result<std::bitset<N>, std::string> read_section(const toml::node& value, const std::array<Field<S>, N>& fields,
                                                 S& out, std::string_view path, std::string_view expected) {
  std::bitset<N> given;
  if (const toml::table* table = value.as_table()) {
    for (auto&& [key, element] : *table) {
      for (std::size_t i = 0; i < N; ++i) {
        if (fields[i].key != key.str()) continue;
        if (auto read = fields[i].read(element, out, join_path(path, fields[i].key)); !read) {
          return unexpected(std::move(read).error());
        }
        given.set(i);
        break;
      }
    }
    return given;
  }
  if (const toml::array* array = value.as_array()) {
    for (std::size_t i = 0; i < N && i < array->size(); ++i) {
      if (auto read = fields[i].read(*array->get(i), out, join_path(path, fields[i].key)); !read) {
        return unexpected(std::move(read).error());
      }
      given.set(i);
    }
    return given;
  }
  return unexpected(invalid_type(value, expected, path));
}

// A section whose reader answers the whole record: section<&Orvane2Config::broker, read_broker>("broker").
template <auto Member, auto Reader>
constexpr Field<typename MemberOf<decltype(Member)>::type> section(std::string_view key) {
  using S = typename MemberOf<decltype(Member)>::type;
  return {key, [](const toml::node& value, S& out, const std::string& path) -> Read {
            auto read = Reader(value, path);
            if (!read) return unexpected(std::move(read).error());
            out.*Member = std::move(*read);
            return {};
          }};
}

// A record read from a section with read_section, starting from its defaults.
template <class S, std::size_t N>
Result<S, std::string> read_record(const toml::node& value, const std::array<Field<S>, N>& fields,
                                   const std::string& path, std::string_view expected) {
  S record;
  auto given = read_section(value, fields, record, path, expected);
  if (!given) return unexpected(std::move(given).error());
  return record;
}

// Section readers shared by the configuration file and the legacy file.
Result<BrokerConfig, std::string> read_broker(const toml::node& value, const std::string& path);
Result<AccountConfig, std::string> read_account(const toml::node& value, const std::string& path);
Result<std::vector<HotkeyBinding>, std::string> read_hotkeys(const toml::node& value, const std::string& path);

// Parses a whole document; a syntax error (a key defined twice included) is described with its position.
Result<toml::table, std::string> parse_document(std::string_view text);

// Parses a document and reads its top-level table; the first field (`broker`) is required.
template <class S, std::size_t N>
Result<S, std::string> read_document(std::string_view text, const std::array<Field<S>, N>& fields,
                                     std::string_view expected) {
  auto document = parse_document(text);
  if (!document) return unexpected(std::move(document).error());
  S record;
  auto given = read_section(*document, fields, record, "", expected);
  if (!given) return unexpected(std::move(given).error());
  if (!given->test(0)) return unexpected(missing_field(fields[0].key, ""));
  return record;
}

}  // namespace orvane::core::config_toml
