/*
 * Reads the broker and account sections of a TOML configuration and writes them back as key lines
 * without a section header, which the caller adds. Reading is driven by two field tables that pair
 * a key with its reader; read_section walks them and reports which fields were given, and
 * read_broker uses that to insist on base_url. Failures come back as text built with the path of
 * the value concerned.
 */
#include "core/config/broker_config.hpp"

#include <fmt/format.h>

#include <limits>

#include "config/toml_read.hpp"
#include "config/toml_write.hpp"

namespace orvane::core {

std::string_view broker_type_name(BrokerType type) { return type == BrokerType::Ibkr ? "ibkr" : "dxtrade"; }

std::string_view default_broker_type() { return broker_type_name(BrokerType::DxTrade); }

// Leaves out username and password even when the record holds them, so a login read from a file is
// not written back by a save.
std::string BrokerConfig::to_toml() const {
  config_toml::TomlWriter writer;
  writer.text("broker_type", broker_type_name(broker_type));
  writer.text("base_url", base_url);
  if (gateway_address) writer.text("gateway_address", *gateway_address);
  if (client_id) writer.integer("client_id", *client_id);
  return writer.str();
}

// An absent id is skipped, while allow_live is written even when false, so the file states the
// choice.
std::string AccountConfig::to_toml() const {
  config_toml::TomlWriter writer;
  if (id) writer.text("id", *id);
  writer.boolean("allow_live", allow_live);
  return writer.str();
}

namespace config_toml {
namespace {

std::optional<BrokerType> broker_type_from_name(std::string_view name) {
  if (name == "dxtrade") return BrokerType::DxTrade;
  if (name == "ibkr") return BrokerType::Ibkr;
  return std::nullopt;
}

std::string unknown_variant(std::string_view name, const std::string& path) {
  return fmt::format("{}: unknown variant `{}`, expected `dxtrade` or `ibkr`", path, name);
}

// The plain string, or the enum's table form: one entry named after the variant holding an empty table or
// an empty array.
Read read_broker_type(const toml::node& value, BrokerConfig& out, const std::string& path) {
  if (const auto* text = value.as_string()) {
    auto type = broker_type_from_name(text->get());
    if (!type) return unexpected(unknown_variant(text->get(), path));
    out.broker_type = *type;
    return {};
  }
  if (const auto* table = value.as_table()) {
    // For example `{ ibkr = {} }` selects Ibkr, while a table naming both variants fails with
    // length 2, because the choice would be ambiguous.
    if (table->size() != 1) return unexpected(invalid_length(table->size(), "a map with a single key", path));
    // toml++ iterators hand out a proxy that lives inside the iterator: keep the iterator alive.
    const auto entry = table->begin();
    const toml::key& name = entry->first;
    const toml::node& content = entry->second;
    auto type = broker_type_from_name(name.str());
    if (!type) return unexpected(unknown_variant(name.str(), path));
    const auto* inner_table = content.as_table();
    const auto* inner_array = content.as_array();
    // A variant carries no data, so content such as `{ ibkr = 5 }` is refused; the error path then
    // includes the variant name, since the content is what is wrong.
    if (!((inner_table != nullptr && inner_table->empty()) || (inner_array != nullptr && inner_array->empty()))) {
      return unexpected(invalid_type(content, "unit variant", join_path(path, name.str())));
    }
    out.broker_type = *type;
    return {};
  }
  return unexpected(invalid_type(value, "enum BrokerType", path));
}

Read read_client_id(const toml::node& value, BrokerConfig& out, const std::string& path) {
  const auto* integer = value.as_integer();
  if (integer == nullptr) return unexpected(invalid_type(value, "i32", path));
  const std::int64_t id = integer->get();
  // TOML integers are 64 bits wide, so the range is checked before the cast: 2147483648 is refused
  // here instead of turning into a different id.
  if (id < std::numeric_limits<std::int32_t>::min() || id > std::numeric_limits<std::int32_t>::max()) {
    return unexpected(fmt::format("{}: invalid value: integer `{}`, expected i32", path, id));
  }
  out.client_id = static_cast<std::int32_t>(id);
  return {};
}

// Also the order of the positional form.
constexpr std::array<Field<BrokerConfig>, 6> kBrokerFields{{
    {"broker_type", read_broker_type},
    field<&BrokerConfig::base_url>("base_url"),
    field<&BrokerConfig::gateway_address>("gateway_address"),
    {"client_id", read_client_id},
    field<&BrokerConfig::username>("username"),
    field<&BrokerConfig::password>("password"),
}};
// Index of base_url in kBrokerFields, and so its bit in the set that read_section returns. It must
// change together with the order of that table.
constexpr std::size_t kBaseUrl = 1;

constexpr std::array<Field<AccountConfig>, 2> kAccountFields{{
    field<&AccountConfig::id>("id"),
    field<&AccountConfig::allow_live>("allow_live"),
}};

}  // namespace

Result<BrokerConfig, std::string> read_broker(const toml::node& value, const std::string& path) {
  BrokerConfig broker;
  auto given = read_section(value, kBrokerFields, broker, path, "struct BrokerConfig");
  if (!given) return unexpected(std::move(given).error());
  // base_url is the one field required here; the others may be absent. In the positional form it
  // is the second element, so `["ibkr"]` is reported as an array of length 1, while a table
  // without it gets an error naming the field.
  if (!given->test(kBaseUrl)) {
    if (const auto* array = value.as_array()) {
      return unexpected(invalid_length(array->size(), "struct BrokerConfig with 6 elements", path));
    }
    return unexpected(missing_field("base_url", path));
  }
  return broker;
}

Result<AccountConfig, std::string> read_account(const toml::node& value, const std::string& path) {
  return read_record(value, kAccountFields, path, "struct AccountConfig");
}

}  // namespace config_toml
}  // namespace orvane::core
