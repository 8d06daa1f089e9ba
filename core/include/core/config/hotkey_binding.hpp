#pragma once
// One hotkey of the front end. The backend stores and hands out the list; only the front end gives the
// key texts and action names a meaning.
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "runtime/result.hpp"

namespace orvane::core {

struct HotkeyBinding {
  std::string key;
  std::string action;
  std::optional<double> quantity;
  std::optional<double> price_offset;

  bool operator==(const HotkeyBinding&) const = default;
};

// The six bindings a configuration without a `hotkeys` key gets; a new list on every call.
std::vector<HotkeyBinding> default_hotkeys();

// The list as the front end receives it: objects with all four keys in field order, absent numbers null.
nlohmann::ordered_json hotkeys_to_json(const std::vector<HotkeyBinding>& hotkeys);

// The list as the front end sends it: an array whose elements are objects read by key or arrays of two to
// four values read by position. The error is the reader's description.
runtime::Result<std::vector<HotkeyBinding>, std::string> hotkeys_from_json(const nlohmann::json& value);

}  // namespace orvane::core
