#include "depthscope/clients/ibkr_records.hpp"

#include <cctype>
#include <charconv>
#include <cmath>
#include <ctime>
#include <limits>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

namespace orvane::depthscope {

std::int64_t saturating_size(double size) {
  if (std::isnan(size)) return 0;
  // 2^63 is the first double above the range; -2^63 itself is representable.
  if (size >= 0x1p63) return std::numeric_limits<std::int64_t>::max();
  if (size <= -0x1p63) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(size);
}

DepthUpdate depth_update_from(const net::tws::DepthRow& row) {
  DepthUpdate u;
  u.position = row.position;
  u.side = row.side == 1 ? BookSide::Bid : BookSide::Ask;
  u.operation = row.operation == 0   ? DepthOperation::Insert
                : row.operation == 2 ? DepthOperation::Delete
                                     : DepthOperation::Update;
  u.price = row.price;
  u.size = saturating_size(row.size);
  u.exchange = row.market_maker.value_or(std::string());
  return u;
}

TradeTick trade_tick_from(const net::tws::TickByTick& trade) {
  // Plain arithmetic instead of gmtime: every 64-bit second has a time of day.
  constexpr std::int64_t kDay = 86'400;
  const std::int64_t of_day = ((trade.time % kDay) + kDay) % kDay;
  TradeTick t;
  t.time = fmt::format("{:02}:{:02}:{:02}", of_day / 3600, of_day / 60 % 60, of_day % 60);
  t.price = trade.price;
  t.size = saturating_size(trade.size);
  t.exchange = trade.exchange;
  return t;
}

std::optional<RtVolume> volume_from(const net::tws::TickSize& tick) {
  constexpr std::int32_t kVolume = 8;
  // An unset size is no volume figure, not a volume of 0.
  if (tick.tick_type != kVolume || !tick.size) return std::nullopt;
  return RtVolume{*tick.size * 100.0, 0.0};
}

namespace {

std::vector<std::string_view> split_fields(std::string_view text) {
  std::vector<std::string_view> fields;
  for (;;) {
    const auto cut = text.find(';');
    fields.push_back(text.substr(0, cut));
    if (cut == std::string_view::npos) return fields;
    text.remove_prefix(cut + 1);
  }
}

// from_chars also takes "inf" and "nan" and refuses a "+": the print's numbers are plain decimals with an
// optional sign of either kind.
// One sign of either kind, then a digit (or the decimal point for a number). What follows the sign is
// left to from_chars, which refuses a "+" of its own.
std::optional<std::string_view> unsigned_part(std::string_view text, bool allow_point) {
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  const auto c = static_cast<unsigned char>(text.front());
  if (!std::isdigit(c) && !(allow_point && c == '.')) return std::nullopt;
  return text;
}

// from_chars alone would also take "inf" and "nan"; the print's numbers are plain decimals.
std::optional<double> decimal(std::string_view text) {
  const auto digits = unsigned_part(text, true);
  if (!digits) return std::nullopt;
  const auto start = text.front() == '-' ? text : *digits;
  double value = 0;
  const auto [end, ec] = std::from_chars(start.data(), start.data() + start.size(), value, std::chars_format::general);
  if (ec != std::errc() || end != start.data() + start.size()) return std::nullopt;
  return value;
}

std::optional<std::int64_t> integer(std::string_view text) {
  const auto digits = unsigned_part(text, false);
  if (!digits) return std::nullopt;
  const auto start = text.front() == '-' ? text : *digits;
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(start.data(), start.data() + start.size(), value);
  if (ec != std::errc() || end != start.data() + start.size()) return std::nullopt;
  return value;
}

// nullopt when the instant is beyond what the C library's broken-down time holds.
std::optional<std::string> local_time_of(std::int64_t epoch_ms) {
  // Floor division: a millisecond before the epoch still belongs to 23:59:59.
  const std::int64_t seconds = epoch_ms / 1000 - (epoch_ms % 1000 < 0 ? 1 : 0);
  const auto t = static_cast<std::time_t>(seconds);
  std::tm local{};
  if (localtime_r(&t, &local) == nullptr) return std::nullopt;
  return fmt::format("{:02}:{:02}:{:02}", local.tm_hour, local.tm_min, local.tm_sec);
}

}  // namespace

std::optional<RtVolumePrint> parse_rt_volume(std::string_view print) {
  const auto fields = split_fields(print);
  if (fields.size() < 5) return std::nullopt;
  const auto price = decimal(fields[0]);
  if (!price) return std::nullopt;
  const auto size = decimal(fields[1]);
  if (!size) return std::nullopt;
  const auto vwap = decimal(fields[4]);
  if (!vwap) return std::nullopt;
  std::string time;
  if (const auto ms = integer(fields[2])) {
    auto local = local_time_of(*ms);
    if (!local) return std::nullopt;
    time = std::move(*local);
  }
  RtVolumePrint p;
  p.volume = RtVolume{0.0, *vwap};
  p.trade = TradeTick{std::move(time), *price, saturating_size(*size), {}};
  return p;
}

}  // namespace orvane::depthscope
