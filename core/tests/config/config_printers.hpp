/*
 * Gives GoogleTest a PrintTo for the configuration types, used when a comparison fails. The
 * functions sit in the namespace of those types because they are found by argument-dependent
 * lookup.
 */
#pragma once
// Readable failure output: records print as the TOML they would be written as.
#include <ostream>

#include "core/config/legacy_config.hpp"
#include "core/config/orvane2_config.hpp"

namespace orvane::core {

inline void PrintTo(const Orvane2Config& config, std::ostream* os) {
  auto text = config.to_toml();
  *os << "\n" << (text ? *text : "<unwritable: " + text.error() + ">");
}

inline void PrintTo(const Config& config, std::ostream* os) {
  auto text = config.to_toml();
  *os << "\n" << (text ? *text : "<unwritable: " + text.error() + ">");
}

// The TOML text leaves the login out, so this adds whether each part is set, without showing its
// value.
inline void PrintTo(const BrokerConfig& broker, std::ostream* os) {
  *os << "{" << broker.to_toml() << (broker.username ? "username set " : "") << (broker.password ? "password set" : "")
      << "}";
}

inline void PrintTo(const HotkeyBinding& b, std::ostream* os) {
  *os << "{" << b.key << ", " << b.action << ", " << (b.quantity ? std::to_string(*b.quantity) : "none") << ", "
      << (b.price_offset ? std::to_string(*b.price_offset) : "none") << "}";
}

}  // namespace orvane::core
