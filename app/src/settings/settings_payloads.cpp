/*
 * Converts the settings between JSON, the payload records and the core configuration. Incoming
 * records are read by one generic reader driven by a table of fields, which accepts an object or
 * an array and stops at the first error. Outgoing payloads are filled from the configuration and
 * written key by key in a fixed order. The secret helpers report a wrong type by its kind alone,
 * so that a password or an API key does not end up in an error text.
 */
#include "settings/settings_payloads.hpp"

#include <fmt/format.h>

#include <array>
#include <nlohmann/json.hpp>
#include <span>
#include <utility>

#include "core/config/credentials.hpp"
#include "core/config/orvane2_config.hpp"

namespace orvane::app {

namespace json = core::json;

namespace {

// One row of a record's table. The reader is a plain function pointer, so lambdas without captures
// fit in a constexpr array.
template <class P>
struct Field {
  std::string_view name;
  // Reads the field's value into the record.
  json::ReadResult<void> (*read)(const nlohmann::json& value, P& out);
  // A field with a default may be left out of an object, or off the end of an array.
  bool required;
};

// Moves a value that was read into its field, or passes the error on and leaves the field as it
// was.
template <class T>
json::ReadResult<void> store(T& out, json::ReadResult<T>&& read) {
  if (!read) return runtime::unexpected(std::move(read).error());
  out = std::move(*read);
  return {};
}

// Null is "none"; anything else goes through `read`.
template <class T, class Read>
json::ReadResult<void> store_nullable(std::optional<T>& out, const nlohmann::json& value, Read read) {
  // Null clears the field even if it held a default, unlike a missing key, which leaves the
  // default in place.
  if (value.is_null()) {
    out.reset();
    return {};
  }
  auto inner = read(value);
  if (!inner) return runtime::unexpected(std::move(inner).error());
  out = std::move(*inner);
  return {};
}

// An object by key (values are read in field order; a missing required field is reported after every present
// value has been read) or an array by position, in the manner of a serde derive.
template <class P>
json::ReadResult<P> read_record(const nlohmann::json& value, std::string_view expected,
                                std::span<const Field<P>> fields, P out) {
  if (value.is_object()) {
    // The loop walks the table and not the keys of the object, so unknown keys are ignored. Fields
    // that are absent keep what the caller put into out.
    for (const auto& field : fields) {
      auto it = value.find(field.name);
      if (it == value.end()) continue;
      if (auto read = field.read(*it, out); !read) return runtime::unexpected(std::move(read).error());
    }
    // Runs second, so a bad value wins over a missing one: a config with no base_url and a number
    // as username reports the type of username.
    for (const auto& field : fields) {
      if (field.required && !value.contains(field.name)) {
        return runtime::unexpected(json::ReadError{fmt::format("missing field `{}`", field.name)});
      }
    }
    return out;
  }
  if (value.is_array()) {
    // Extra elements are refused, where extra keys of an object are not: 12 elements for the 11
    // config fields give "invalid length 12".
    if (value.size() > fields.size()) {
      return runtime::unexpected(
          json::ReadError{fmt::format("invalid length {}, expected fewer elements in array", value.size())});
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
      // Past the end of the array only fields with a default may follow. A config array of 8
      // elements ends at allow_live and is accepted; one of 7 lacks it and fails with "invalid
      // length 7, expected struct ConfigPayload with 11 elements".
      if (i >= value.size()) {
        if (!fields[i].required) continue;
        return runtime::unexpected(json::ReadError{
            fmt::format("invalid length {}, expected {} with {} elements", value.size(), expected, fields.size())});
      }
      if (auto read = fields[i].read(value[i], out); !read) return runtime::unexpected(std::move(read).error());
    }
    return out;
  }
  return runtime::unexpected(json::invalid_type(value, expected));
}

using CP = ConfigPayload;
// The row order is also the order of the array form, so moving a row changes what such an array
// means. The count must match the rows: a spare row would have a null read function. The password
// has its own reader, which keeps the value out of type errors.
constexpr std::array<Field<CP>, 11> kConfigFields{{
    {"broker_type", [](const nlohmann::json& v, CP& p) { return store(p.broker_type, json::read_string(v)); }, false},
    {"base_url", [](const nlohmann::json& v, CP& p) { return store(p.base_url, json::read_string(v)); }, true},
    {"username", [](const nlohmann::json& v, CP& p) { return store(p.username, json::read_string(v)); }, true},
    {"password", [](const nlohmann::json& v, CP& p) { return store(p.password, read_secret_string(v)); }, true},
    {"gateway_address", [](const nlohmann::json& v, CP& p) { return store(p.gateway_address, json::read_string(v)); },
     false},
    {"client_id", [](const nlohmann::json& v, CP& p) { return store_nullable(p.client_id, v, json::read_i32); }, false},
    {"account_id", [](const nlohmann::json& v, CP& p) { return store(p.account_id, json::read_string(v)); }, true},
    {"allow_live", [](const nlohmann::json& v, CP& p) { return store(p.allow_live, json::read_bool(v)); }, true},
    {"theme", [](const nlohmann::json& v, CP& p) { return store_nullable(p.theme, v, json::read_string); }, false},
    {"auto_connect_broker",
     [](const nlohmann::json& v, CP& p) { return store(p.auto_connect_broker, json::read_bool(v)); }, false},
    {"debug_log_file", [](const nlohmann::json& v, CP& p) { return store(p.debug_log_file, json::read_string(v)); },
     false},
}};

using OP = OrderSettingsPayload;
// All six are required, so a successful read has overwritten the whole record and no defaults are
// needed.
constexpr std::array<Field<OP>, 6> kOrderFields{{
    {"default_order_type",
     [](const nlohmann::json& v, OP& p) { return store(p.default_order_type, json::read_string(v)); }, true},
    {"default_quantity", [](const nlohmann::json& v, OP& p) { return store(p.default_quantity, json::read_f64(v)); },
     true},
    {"default_tif", [](const nlohmann::json& v, OP& p) { return store(p.default_tif, json::read_string(v)); }, true},
    {"default_price_offset",
     [](const nlohmann::json& v, OP& p) { return store(p.default_price_offset, json::read_f64(v)); }, true},
    {"close_order_type", [](const nlohmann::json& v, OP& p) { return store(p.close_order_type, json::read_string(v)); },
     true},
    {"close_price_offset",
     [](const nlohmann::json& v, OP& p) { return store(p.close_price_offset, json::read_f64(v)); }, true},
}};

// Absent text is written as null, so the key stays in the output.
nlohmann::ordered_json nullable(const std::optional<std::string>& text) {
  return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
}

}  // namespace

// Names only the JSON kind, never the content: the number 12345 given as a password reads "invalid
// type: integer, expected a string".
json::ReadError invalid_secret_type(const nlohmann::json& value, std::string_view expected) {
  std::string_view kind = "value";
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      kind = "null";
      break;
    case nlohmann::json::value_t::boolean:
      kind = "boolean";
      break;
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
      kind = "integer";
      break;
    case nlohmann::json::value_t::number_float:
      kind = "floating point";
      break;
    case nlohmann::json::value_t::string:
      kind = "string";
      break;
    case nlohmann::json::value_t::array:
      kind = "sequence";
      break;
    case nlohmann::json::value_t::object:
      kind = "map";
      break;
    case nlohmann::json::value_t::binary:
      kind = "byte array";
      break;
    case nlohmann::json::value_t::discarded:
      break;
  }
  return json::ReadError{fmt::format("invalid type: {}, expected {}", kind, expected)};
}

json::ReadResult<std::string> read_secret_string(const nlohmann::json& value) {
  if (!value.is_string()) return runtime::unexpected(invalid_secret_type(value, "a string"));
  return value.get<std::string>();
}

json::ReadResult<ConfigPayload> read_config_payload(const nlohmann::json& value) {
  ConfigPayload defaults;
  // Set before the read, so that a payload without broker_type gets the core default and not an
  // empty name.
  defaults.broker_type = std::string(core::default_broker_type());
  return read_record<ConfigPayload>(value, "struct ConfigPayload", kConfigFields, std::move(defaults));
}

ConfigPayload config_payload_from(const core::Orvane2Config& config, const core::BrokerLogin& login) {
  ConfigPayload p;
  p.broker_type = std::string(core::broker_type_name(config.broker.broker_type));
  p.base_url = config.broker.base_url;
  p.username = login.username;
  p.password = login.password;
  // An absent gateway address or account id is shown as empty text. save_config goes the other
  // way: an empty account id is stored as none, and an empty address leaves the broker section's
  // initial value. The client id and the theme stay optional.
  p.gateway_address = config.broker.gateway_address.value_or("");
  p.client_id = config.broker.client_id;
  p.account_id = config.account.id.value_or("");
  p.allow_live = config.account.allow_live;
  p.theme = config.theme;
  p.auto_connect_broker = config.ui.auto_connect_broker;
  p.debug_log_file = config.debug.log_file;
  return p;
}

// The keys are those of kConfigFields, so an answer of get_config can be sent back to save_config.
// A key renamed here has to be renamed in the table too.
nlohmann::ordered_json to_json(const ConfigPayload& p) {
  nlohmann::ordered_json out;
  out["broker_type"] = p.broker_type;
  out["base_url"] = p.base_url;
  out["username"] = p.username;
  out["password"] = p.password;
  out["gateway_address"] = p.gateway_address;
  out["client_id"] = p.client_id ? nlohmann::ordered_json(*p.client_id) : nlohmann::ordered_json(nullptr);
  out["account_id"] = p.account_id;
  out["allow_live"] = p.allow_live;
  out["theme"] = nullable(p.theme);
  out["auto_connect_broker"] = p.auto_connect_broker;
  out["debug_log_file"] = p.debug_log_file;
  return out;
}

// A missing key becomes empty text, and saving that empty text again asks the store to delete the
// key. The values are matched to the fields by position. The depth is only reported:
// L2SettingsUpdate has no field for it.
L2SettingsPayload l2_settings_from(const core::L2Config& l2, std::optional<std::string> api_key) {
  return L2SettingsPayload{l2.remote,          std::move(api_key).value_or(""),
                           l2.protocol,        l2.quic_url,
                           l2.tunnel_quic_url, l2.tunnel_ibkr_host,
                           l2.broker_tunnel,   l2.luld_enabled,
                           l2.depth,           l2.market_data_source};
}

// These keys are in snake case, while save_l2_settings takes its arguments in camel case, such as
// apiKey for api_key.
nlohmann::ordered_json to_json(const L2SettingsPayload& p) {
  nlohmann::ordered_json out;
  out["remote"] = p.remote;
  out["api_key"] = p.api_key;
  out["protocol"] = p.protocol;
  out["quic_url"] = p.quic_url;
  out["tunnel_quic_url"] = p.tunnel_quic_url;
  out["tunnel_ibkr_host"] = p.tunnel_ibkr_host;
  out["broker_tunnel"] = p.broker_tunnel;
  out["luld_enabled"] = p.luld_enabled;
  out["depth"] = p.depth;
  out["market_data_source"] = p.market_data_source;
  return out;
}

UiSettingsPayload ui_settings_from(const core::Orvane2Config& config) {
  // The theme of the UI section wins over the top-level one: with "dark" at the top level and none
  // in the section, the answer is "dark". A theme saved by save_config goes to the top level, so
  // it does not show here while the section has its own.
  return UiSettingsPayload{config.ui.splash_timeout_secs, config.ui.theme ? config.ui.theme : config.theme,
                           config.ui.auto_connect_broker};
}

nlohmann::ordered_json to_json(const UiSettingsPayload& p) {
  nlohmann::ordered_json out;
  out["splash_timeout_secs"] = p.splash_timeout_secs;
  out["theme"] = nullable(p.theme);
  out["auto_connect_broker"] = p.auto_connect_broker;
  return out;
}

json::ReadResult<OrderSettingsPayload> read_order_settings_payload(const nlohmann::json& value) {
  return read_record<OrderSettingsPayload>(value, "struct OrderSettingsPayload", kOrderFields, {});
}

// The values are matched by position, here and in to_order_config, which is the exact reverse.
// Swapping two strings or two numbers would compile, so a new field must take the same place in
// both.
OrderSettingsPayload order_settings_from(const core::OrderConfig& o) {
  return OrderSettingsPayload{o.default_order_type,   o.default_quantity, o.default_tif,
                              o.default_price_offset, o.close_order_type, o.close_price_offset};
}

core::OrderConfig to_order_config(const OrderSettingsPayload& p) {
  return core::OrderConfig{p.default_order_type,   p.default_quantity, p.default_tif,
                           p.default_price_offset, p.close_order_type, p.close_price_offset};
}

// Uses the key names of kOrderFields, so the result can be read back by
// read_order_settings_payload.
nlohmann::ordered_json to_json(const OrderSettingsPayload& p) {
  nlohmann::ordered_json out;
  out["default_order_type"] = p.default_order_type;
  out["default_quantity"] = p.default_quantity;
  out["default_tif"] = p.default_tif;
  out["default_price_offset"] = p.default_price_offset;
  out["close_order_type"] = p.close_order_type;
  out["close_price_offset"] = p.close_price_offset;
  return out;
}

}  // namespace orvane::app
