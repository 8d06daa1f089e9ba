/*
 * Supplies the default hotkeys and converts hotkey lists to and from JSON and TOML. Both readers
 * take a binding as a keyed record or as an array in the order key, action, quantity,
 * price_offset, and the first bad binding fails the whole list. The JSON side picks the values out
 * by hand, the TOML side goes through a field table and read_section. An absent number is written
 * as null in JSON, but its key is left out in TOML.
 */
#include "core/config/hotkey_binding.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "config/toml_read.hpp"
#include "core/json/strict_reader.hpp"
#include "config/toml_write.hpp"

namespace orvane::core {

using runtime::Result;
using runtime::unexpected;

std::vector<HotkeyBinding> default_hotkeys() {
  return {
      {"Shift+!", "limit_buy", 1.0, std::nullopt},
      {"Shift+@", "limit_buy", 2.0, std::nullopt},
      {"Alt+1", "limit_sell", 1.0, 0.05},
      {"Alt+2", "limit_sell", 2.0, 0.05},
      {"Shift+C", "close_half", std::nullopt, std::nullopt},
      {"Shift+X", "close_position", std::nullopt, std::nullopt},
  };
}

nlohmann::ordered_json hotkeys_to_json(const std::vector<HotkeyBinding>& hotkeys) {
  auto list = nlohmann::ordered_json::array();
  for (const auto& binding : hotkeys) {
    // ordered_json keeps insertion order, so the keys come out in the order assigned below; plain
    // nlohmann::json would sort them by name.
    nlohmann::ordered_json entry;
    entry["key"] = binding.key;
    entry["action"] = binding.action;
    entry["quantity"] = binding.quantity ? nlohmann::ordered_json(*binding.quantity) : nullptr;
    entry["price_offset"] = binding.price_offset ? nlohmann::ordered_json(*binding.price_offset) : nullptr;
    list.push_back(std::move(entry));
  }
  return list;
}

namespace {

constexpr std::string_view kBinding = "struct HotkeyBinding";
constexpr std::string_view kBindingArray = "struct HotkeyBinding with 4 elements";

std::string invalid_type(const nlohmann::json& value, std::string_view expected) {
  return json::invalid_type(value, expected).message;
}

Result<std::string, std::string> json_text(const nlohmann::json& value) {
  if (!value.is_string()) return unexpected(invalid_type(value, "a string"));
  return value.get<std::string>();
}

// Missing and null both mean "none".
Result<std::optional<double>, std::string> json_number(const nlohmann::json* value) {
  if (value == nullptr || value->is_null()) return std::optional<double>();
  // Integers count as numbers too, so 2 is read as 2.0, while the text "2" fails.
  if (!value->is_number()) return unexpected(invalid_type(*value, "f64"));
  return std::optional<double>(value->get<double>());
}

// First finds the four values in either form, with a null pointer for one that is not there, then
// converts them in one shared sequence. The pointers refer into the given value, so nothing is
// copied until conversion.
Result<HotkeyBinding, std::string> json_binding(const nlohmann::json& value) {
  const nlohmann::json* key = nullptr;
  const nlohmann::json* action = nullptr;
  const nlohmann::json* quantity = nullptr;
  const nlohmann::json* price_offset = nullptr;
  if (value.is_object()) {
    // Looks up without operator[], which on a const object requires the key to exist.
    const auto find = [&](const char* name) -> const nlohmann::json* {
      auto it = value.find(name);
      return it == value.end() ? nullptr : &*it;
    };
    key = find("key");
    action = find("action");
    quantity = find("quantity");
    price_offset = find("price_offset");
    // Presence is checked before types: an object with a numeric key and no action is reported as
    // missing `action`, not as a wrong type.
    if (key == nullptr) return unexpected(std::string("missing field `key`"));
    if (action == nullptr) return unexpected(std::string("missing field `action`"));
  } else if (value.is_array()) {
    // Two to four elements are accepted: `["Alt+1", "limit_sell"]` is a binding without numbers,
    // one element lacks the action, and five are refused rather than cut short.
    if (value.size() < 2) return unexpected(fmt::format("invalid length {}, expected {}", value.size(), kBindingArray));
    if (value.size() > 4) {
      return unexpected(fmt::format("invalid length {}, expected fewer elements in array", value.size()));
    }
    key = &value[0];
    action = &value[1];
    if (value.size() > 2) quantity = &value[2];
    if (value.size() > 3) price_offset = &value[3];
  } else {
    return unexpected(invalid_type(value, kBinding));
  }
  auto key_text = json_text(*key);
  if (!key_text) return unexpected(std::move(key_text).error());
  auto action_text = json_text(*action);
  if (!action_text) return unexpected(std::move(action_text).error());
  auto quantity_value = json_number(quantity);
  if (!quantity_value) return unexpected(std::move(quantity_value).error());
  auto offset_value = json_number(price_offset);
  if (!offset_value) return unexpected(std::move(offset_value).error());
  return HotkeyBinding{std::move(*key_text), std::move(*action_text), *quantity_value, *offset_value};
}

}  // namespace

// An empty array gives an empty list, not the defaults, so a user can remove every hotkey.
Result<std::vector<HotkeyBinding>, std::string> hotkeys_from_json(const nlohmann::json& value) {
  if (!value.is_array()) return unexpected(invalid_type(value, "a sequence"));
  std::vector<HotkeyBinding> hotkeys;
  hotkeys.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    auto binding = json_binding(value[i]);
    if (!binding) return unexpected(std::move(binding).error());
    hotkeys.push_back(std::move(*binding));
  }
  return hotkeys;
}

namespace config_toml {
namespace {

// The order sets the positional form and the bit numbers tested in read_hotkeys: 0 is key, 1 is
// action.
constexpr std::array<Field<HotkeyBinding>, 4> kHotkeyFields{{
    field<&HotkeyBinding::key>("key"),
    field<&HotkeyBinding::action>("action"),
    field<&HotkeyBinding::quantity>("quantity"),
    field<&HotkeyBinding::price_offset>("price_offset"),
}};

}  // namespace

Result<std::vector<HotkeyBinding>, std::string> read_hotkeys(const toml::node& value, const std::string& path) {
  const toml::array* array = value.as_array();
  if (array == nullptr) return unexpected(invalid_type(value, "a sequence", path));
  std::vector<HotkeyBinding> hotkeys;
  hotkeys.reserve(array->size());
  for (std::size_t i = 0; i < array->size(); ++i) {
    const toml::node& element = *array->get(i);
    // The index goes into the path, so an error in the second binding points at `hotkeys[1]` when
    // path is `hotkeys`.
    const std::string element_path = fmt::format("{}[{}]", path, i);
    HotkeyBinding binding;
    auto given = read_section(element, kHotkeyFields, binding, element_path, kBinding);
    if (!given) return unexpected(std::move(given).error());
    // A short array is reported by its length before the bit tests below, which would otherwise
    // name a field the positional form does not spell out.
    if (const auto* positional = element.as_array(); positional != nullptr && positional->size() < 2) {
      return unexpected(invalid_length(positional->size(), kBindingArray, element_path));
    }
    if (!given->test(0)) return unexpected(missing_field("key", element_path));
    if (!given->test(1)) return unexpected(missing_field("action", element_path));
    hotkeys.push_back(std::move(binding));
  }
  return hotkeys;
}

// Without any [[hotkeys]] table the key would be missing from the file, so an empty list has to be
// written explicitly. Call it before the first header: a key line after a header belongs to that
// table.
void write_empty_hotkeys(TomlWriter& writer, const std::vector<HotkeyBinding>& hotkeys) {
  if (hotkeys.empty()) writer.line("hotkeys", "[]");
}

// The counterpart for a list with entries; it writes nothing for an empty one. Each header opens a
// new table, so top-level keys must be written before this.
void write_hotkey_tables(TomlWriter& writer, const std::vector<HotkeyBinding>& hotkeys) {
  for (const auto& binding : hotkeys) {
    writer.header("[[hotkeys]]");
    writer.text("key", binding.key);
    writer.text("action", binding.action);
    // TOML has no null, so an absent number is expressed by leaving the key out.
    if (binding.quantity) writer.number("quantity", *binding.quantity);
    if (binding.price_offset) writer.number("price_offset", *binding.price_offset);
  }
}

}  // namespace config_toml
}  // namespace orvane::core
