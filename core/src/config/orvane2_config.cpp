/*
 * Moves the application's settings between TOML text and an Orvane2Config record. Reading is
 * driven by field tables: from_toml hands kTopLevelFields to read_document, whose section entries
 * call a reader, and the readers defined here pass their own table to read_record. Writing does
 * not use those tables; to_toml spells out the keys by hand, so a key added to a table needs its
 * own writer line as well, or its value is lost on the next save. Errors travel back as strings in
 * the Result.
 */
#include "core/config/orvane2_config.hpp"

#include <fmt/format.h>

#include "config/toml_read.hpp"
#include "config/toml_write.hpp"

// The market-data service's host is an installation setting (CMake: ORVANE_MARKET_DATA_HOST).
#ifndef ORVANE_MARKET_DATA_HOST
#define ORVANE_MARKET_DATA_HOST "depthscope.quillmark.com"
#endif

namespace orvane::core {

std::string default_l2_remote_url() { return fmt::format("wss://{}/api/ws/l2", ORVANE_MARKET_DATA_HOST); }

std::string default_l2_quic_url() { return fmt::format("quic://{}:4433", ORVANE_MARKET_DATA_HOST); }

// A relative path, so it resolves against the working directory of the process that opens it.
std::string default_log_file() { return "./orvane2-debug.log"; }

namespace config_toml {
namespace {

// Each table below is also the order of its section's positional form.
constexpr std::array<Field<L2Config>, 9> kL2Fields{{
    field<&L2Config::depth>("depth"),
    field<&L2Config::protocol>("protocol"),
    field<&L2Config::remote>("remote"),
    field<&L2Config::quic_url>("quic_url"),
    field<&L2Config::luld_enabled>("luld_enabled"),
    field<&L2Config::tunnel_quic_url>("tunnel_quic_url"),
    field<&L2Config::tunnel_ibkr_host>("tunnel_ibkr_host"),
    field<&L2Config::broker_tunnel>("broker_tunnel"),
    field<&L2Config::market_data_source>("market_data_source"),
}};

// Inserting an entry in the middle shifts the positional form: `ui = ["dark", 5]` fills theme and
// splash_timeout_secs and leaves auto_connect_broker at its default.
constexpr std::array<Field<UiConfig>, 3> kUiFields{{
    field<&UiConfig::theme>("theme"),
    field<&UiConfig::splash_timeout_secs>("splash_timeout_secs"),
    field<&UiConfig::auto_connect_broker>("auto_connect_broker"),
}};

constexpr std::array<Field<OrderConfig>, 6> kOrderFields{{
    field<&OrderConfig::default_order_type>("default_order_type"),
    field<&OrderConfig::default_quantity>("default_quantity"),
    field<&OrderConfig::default_tif>("default_tif"),
    field<&OrderConfig::default_price_offset>("default_price_offset"),
    field<&OrderConfig::close_order_type>("close_order_type"),
    field<&OrderConfig::close_price_offset>("close_price_offset"),
}};

constexpr std::array<Field<DebugConfig>, 1> kDebugFields{{
    field<&DebugConfig::log_file>("log_file"),
}};

// The struct name shows up only when the value is neither table nor array: `l2 = 5` fails with
// "l2: invalid type: integer `5`, expected struct L2Config". A bad member is named by its own
// path, such as "l2.depth".
Result<L2Config, std::string> read_l2(const toml::node& value, const std::string& path) {
  return read_record(value, kL2Fields, path, "struct L2Config");
}
Result<UiConfig, std::string> read_ui(const toml::node& value, const std::string& path) {
  return read_record(value, kUiFields, path, "struct UiConfig");
}
Result<OrderConfig, std::string> read_orders(const toml::node& value, const std::string& path) {
  return read_record(value, kOrderFields, path, "struct OrderConfig");
}
Result<DebugConfig, std::string> read_debug(const toml::node& value, const std::string& path) {
  return read_record(value, kDebugFields, path, "struct DebugConfig");
}

// broker must stay at index 0, because read_document tests bit 0 to decide whether the required
// section was given. The other sections may be absent and then keep the record's defaults.
constexpr std::array<Field<Orvane2Config>, 8> kTopLevelFields{{
    section<&Orvane2Config::broker, read_broker>("broker"),
    section<&Orvane2Config::account, read_account>("account"),
    section<&Orvane2Config::hotkeys, read_hotkeys>("hotkeys"),
    field<&Orvane2Config::theme>("theme"),
    section<&Orvane2Config::l2, read_l2>("l2"),
    section<&Orvane2Config::ui, read_ui>("ui"),
    section<&Orvane2Config::orders, read_orders>("orders"),
    section<&Orvane2Config::debug, read_debug>("debug"),
}};

}  // namespace
}  // namespace config_toml

// Empty text parses to an empty table and so fails with "missing field `broker`".
runtime::Result<Orvane2Config, std::string> Orvane2Config::from_toml(std::string_view text) {
  return config_toml::read_document(text, config_toml::kTopLevelFields, "struct Orvane2Config");
}

// Plain top-level keys have to come before the first header, since TOML assigns a key to the table
// header above it: a theme written after [broker] would load as a broker key.
runtime::Result<std::string, std::string> Orvane2Config::to_toml() const {
  config_toml::TomlWriter writer;
  config_toml::write_empty_hotkeys(writer, hotkeys);
  if (theme) writer.text("theme", *theme);

  writer.header("[broker]");
  writer.append(broker.to_toml());
  writer.header("[account]");
  writer.append(account.to_toml());
  // Complements write_empty_hotkeys above: an empty list is written there as a plain value, a
  // filled one here as tables, so the key never appears in both forms.
  config_toml::write_hotkey_tables(writer, hotkeys);

  writer.header("[l2]");
  writer.unsigned_integer("depth", l2.depth);
  writer.text("protocol", l2.protocol);
  writer.text("remote", l2.remote);
  writer.text("quic_url", l2.quic_url);
  writer.boolean("luld_enabled", l2.luld_enabled);
  writer.text("tunnel_quic_url", l2.tunnel_quic_url);
  writer.text("tunnel_ibkr_host", l2.tunnel_ibkr_host);
  writer.boolean("broker_tunnel", l2.broker_tunnel);
  writer.text("market_data_source", l2.market_data_source);

  writer.header("[ui]");
  // TOML has no null, so an unset theme is left out and the reader keeps the default.
  if (ui.theme) writer.text("theme", *ui.theme);
  writer.unsigned_integer("splash_timeout_secs", ui.splash_timeout_secs);
  writer.boolean("auto_connect_broker", ui.auto_connect_broker);

  writer.header("[orders]");
  writer.text("default_order_type", orders.default_order_type);
  // A whole quantity such as 100 is written as 100.0; the double reader accepts both spellings.
  writer.number("default_quantity", orders.default_quantity);
  writer.text("default_tif", orders.default_tif);
  writer.number("default_price_offset", orders.default_price_offset);
  writer.text("close_order_type", orders.close_order_type);
  writer.number("close_price_offset", orders.close_price_offset);

  writer.header("[debug]");
  writer.text("log_file", debug.log_file);
  // finish() may be called only on an rvalue, hence the move. It fails if depth or
  // splash_timeout_secs exceeds the signed 64-bit range, and reports depth when both do.
  return std::move(writer).finish();
}

}  // namespace orvane::core
