#pragma once
// The market-data service's frames: one MessagePack map per frame holding "seq", "type" and the fields
// of that kind side by side. Decoding is strict about what it reads (types, ranges, repeated keys) and
// lenient about what it does not know (unlisted keys, bytes after the map).
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "runtime/result.hpp"

namespace orvane::depthscope {

// One row of a book snapshot. The side is kept as received: only the dispatch decides what it means.
struct SnapshotEntry {
  std::int32_t position = 0;
  std::string side;
  double price = 0.0;
  std::int64_t size = 0;
  std::string exchange;

  bool operator==(const SnapshotEntry&) const = default;
};

// The seven kinds of message. Every kind carries the frame's "symbol", which no record keeps.
struct L2Depth {
  std::string symbol;
  std::int32_t position = 0;
  std::int32_t operation = 0;  // 0 insert, 2 delete, anything else update
  std::string side;            // "bid" for the bid side, anything else the ask side
  double price = 0.0;
  std::int64_t size = 0;
  std::string exchange;

  bool operator==(const L2Depth&) const = default;
};

struct L2Trade {
  std::string symbol;
  std::string time;
  double price = 0.0;
  std::int64_t size = 0;
  std::string exchange;

  bool operator==(const L2Trade&) const = default;
};

struct L2RtVolume {
  std::string symbol;
  double total_volume = 0.0;
  double vwap = 0.0;

  bool operator==(const L2RtVolume&) const = default;
};

struct L2ContractInfo {
  std::string symbol;
  std::string long_name;
  std::string industry;
  std::string category;

  bool operator==(const L2ContractInfo&) const = default;
};

struct L2Snapshot {
  std::string symbol;
  std::vector<SnapshotEntry> bids;
  std::vector<SnapshotEntry> asks;

  bool operator==(const L2Snapshot&) const = default;
};

struct L2DepthStatus {
  std::string symbol;
  std::string message;

  bool operator==(const L2DepthStatus&) const = default;
};

struct L2Luld {
  std::string symbol;
  double limit_up = 0.0;
  double limit_down = 0.0;
  std::optional<std::string> indicator;

  bool operator==(const L2Luld&) const = default;
};

using L2Message = std::variant<L2Depth, L2Trade, L2RtVolume, L2ContractInfo, L2Snapshot, L2DepthStatus, L2Luld>;

struct L2Envelope {
  std::uint64_t seq = 0;
  L2Message body;

  bool operator==(const L2Envelope&) const = default;
};

struct DecodeError {
  std::string message;
};

// Reads one MessagePack value from the start of `frame`. No side effects, no logging.
orvane::runtime::Result<L2Envelope, DecodeError> decode_l2_frame(std::span<const std::uint8_t> frame);

// Warns about frames missed between `last` and `got`, then takes `got` as the new `last` in every case:
// a lower or repeated number is accepted silently, and a `last` of 0 means "no reference yet".
void check_seq_gap(std::uint64_t got, std::uint64_t& last);

}  // namespace orvane::depthscope
