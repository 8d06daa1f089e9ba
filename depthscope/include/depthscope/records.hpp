#pragma once
// The typed records the market-data clients deliver to the application, whatever the source.
#include <cstdint>
#include <string>

namespace orvane::depthscope {

enum class BookSide : std::uint8_t { Bid = 0, Ask = 1 };

enum class DepthOperation : std::uint8_t { Insert = 0, Update = 1, Delete = 2 };

// One change of one row of the depth book; rows are kept by `position` (0 at the top of its side).
struct DepthUpdate {
  std::int32_t position = 0;
  BookSide side = BookSide::Bid;
  DepthOperation operation = DepthOperation::Insert;
  double price = 0.0;
  std::int64_t size = 0;
  std::string exchange;  // empty when the source names none

  bool operator==(const DepthUpdate&) const = default;
};

// One time-and-sales print; `time` is display text, passed to the front end unchanged.
struct TradeTick {
  std::string time;
  double price = 0.0;
  std::int64_t size = 0;
  std::string exchange;

  bool operator==(const TradeTick&) const = default;
};

struct RtVolume {
  double total_volume = 0.0;
  double vwap = 0.0;

  bool operator==(const RtVolume&) const = default;
};

struct ContractInfo {
  std::string long_name;
  std::string industry;
  std::string category;

  bool operator==(const ContractInfo&) const = default;
};

struct LuldBands {
  double limit_up = 0.0;
  double limit_down = 0.0;

  bool operator==(const LuldBands&) const = default;
};

// Sent by the application to a running client: the number of depth levels wanted from now on.
struct DepthCommand {
  std::int32_t depth = 0;

  bool operator==(const DepthCommand&) const = default;
};

}  // namespace orvane::depthscope
