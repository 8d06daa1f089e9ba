#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <random>

#include "order_entry.hpp"

namespace orvane::dxtrade {

namespace {

using UuidBytes = std::array<std::uint8_t, 16>;

UuidBytes random_uuid_bytes() {
  // A fresh device per call: ids are drawn once per order, and nothing is shared between threads.
  std::random_device device;
  UuidBytes bytes{};
  for (std::size_t i = 0; i < bytes.size(); i += 4) {
    const auto word = device();
    for (std::size_t k = 0; k < 4; ++k) bytes[i + k] = static_cast<std::uint8_t>(word >> (8 * k));
  }
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return bytes;
}

// The 128-bit big-endian value modulo 9000, one byte at a time.
int request_number_of(const UuidBytes& bytes) {
  std::uint32_t rest = 0;
  for (const auto b : bytes) rest = (rest * 256 + b) % 9000;
  return static_cast<int>(rest) + 1000;
}

std::string uuid_text(const UuidBytes& b) {
  return fmt::format(
      "{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}", b[0],
      b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
}

}  // namespace

int draw_request_number() {
  return request_number_of(random_uuid_bytes());
}

std::string random_uuid_v4() {
  return uuid_text(random_uuid_bytes());
}

std::string gwt_request_id(std::string_view suffix) {
  return fmt::format("gwt-uid-{}-{}", draw_request_number(), suffix);
}

}  // namespace orvane::dxtrade
