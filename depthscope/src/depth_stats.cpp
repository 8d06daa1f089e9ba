/*
 * Turns successive views of a book's bid and ask levels into pressure, imbalance and tick metrics.
 * Each update() counts as one sample: it pushes into bounded windows kept between calls, then
 * reports from them, so results depend on call order.
 */
#include "depthscope/depth_stats.hpp"

#include <cmath>

namespace orvane::depthscope {
namespace {

// Sizes come from outside: sum them with wrapping, never with signed overflow.
std::int64_t total_size(std::span<const AggregatedLevel> levels) {
  std::uint64_t total = 0;
  for (const AggregatedLevel& level : levels) total += static_cast<std::uint64_t>(level.total_size);
  return static_cast<std::int64_t>(total);
}

std::int64_t wrapping_add(std::int64_t a, std::int64_t b) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
}

std::int64_t wrapping_sub(std::int64_t a, std::int64_t b) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b));
}

constexpr double kTickEpsilon = 0.00001;

}  // namespace

// The sum moves by the value that enters and the one that leaves; it is never recomputed from the
// window, so its rounding is that of this running sum.
template <std::size_t Limit>
void DepthStats::add_imbalance(Window<double, Limit>& window, double& sum, double imbalance) {
  // Pushed before the oldest is dropped, so the window briefly holds Limit + 1 values.
  window.push(imbalance);
  sum = imbalance + sum;
  if (window.size() > Limit) sum -= window.pop_oldest();
}

BookMetrics DepthStats::update(std::span<const AggregatedLevel> bids, std::span<const AggregatedLevel> asks,
                               std::optional<double> best_bid) {
  BookMetrics m;
  const std::int64_t bid_total = total_size(bids);
  const std::int64_t ask_total = total_size(asks);

  // An ask total of zero, or one wrapped below it, gives 1.0 whatever the bids are.
  m.pressure = ask_total <= 0 ? 1.0 : static_cast<double>(bid_total) / static_cast<double>(ask_total);
  pressure_history_.push(m.pressure);
  if (pressure_history_.size() > decltype(pressure_history_)::kLimit) pressure_history_.pop_oldest();

  const std::size_t n = pressure_history_.size();
  if (n >= 5) {
    double sum = 0.0;
    pressure_history_.for_each([&](double p) { sum += p; });
    const double mean = sum / static_cast<double>(n);
    double squares = 0.0;
    pressure_history_.for_each([&](double p) { squares += (p - mean) * (p - mean); });
    const double sd = std::sqrt(squares / static_cast<double>(n));
    // The newest pressure is part of its own mean and deviation: 1, 1, 1, 1, 2 gives mean 1.2,
    // deviation 0.4 and z = 2. A flat history gives 0 rather than a division by almost nothing.
    m.pressure_z = sd > 1e-9 ? (m.pressure - mean) / sd : 0.0;
  }

  const std::int64_t both = wrapping_add(bid_total, ask_total);
  // Bids 300 and asks 100 give 200 / 400 = 0.5. With an empty book nothing is pushed, and the
  // three sums stay as they were.
  if (both > 0) {
    const double imbalance = static_cast<double>(wrapping_sub(bid_total, ask_total)) / static_cast<double>(both);
    add_imbalance(imbalance_5_, cum5_, imbalance);
    add_imbalance(imbalance_20_, cum20_, imbalance);
    add_imbalance(imbalance_100_, cum100_, imbalance);
  }

  if (best_bid) {
    if (last_best_bid_) {
      std::int8_t direction = 0;
      if (*best_bid > *last_best_bid_ + kTickEpsilon) direction = 1;
      if (*best_bid < *last_best_bid_ - kTickEpsilon) direction = -1;
      if (direction != 0) {
        // Unchanged bids are not stored, so the window spans the latest moves, not the latest
        // updates.
        tick_history_.push(direction);
        if (tick_history_.size() > decltype(tick_history_)::kLimit) tick_history_.pop_oldest();
      }
    }
    // Replaced even when no tick was counted, so the next bid is compared with this one. An update
    // without a bid keeps the old reference.
    last_best_bid_ = best_bid;
  }

  tick_history_.for_each([&](std::int8_t tick) {
    if (tick > 0) ++m.upticks;
    if (tick < 0) ++m.downticks;
  });
  m.cum100 = cum100_;
  m.cum20 = cum20_;
  m.cum5 = cum5_;
  return m;
}

}  // namespace orvane::depthscope
