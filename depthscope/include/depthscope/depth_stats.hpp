#pragma once
// Short-term indicators of the displayed book: size pressure and its z-score, bid/ask imbalance summed
// over the last 5, 20 and 100 snapshots, and best-bid ticks over the last 20 changes. A plain value
// that never allocates: every window has its final room from the start.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "depthscope/aggregated_level.hpp"

namespace orvane::depthscope {

struct BookMetrics {
  double pressure = 1.0;
  std::optional<double> pressure_z;
  double cum100 = 0.0;
  double cum20 = 0.0;
  double cum5 = 0.0;
  std::uint32_t upticks = 0;
  std::uint32_t downticks = 0;

  bool operator==(const BookMetrics&) const = default;
};

class DepthStats {
 public:
  DepthStats() = default;

  void reset() { *this = DepthStats(); }

  // One displayed snapshot: the levels about to be shown and the best bid of the raw rows.
  BookMetrics update(std::span<const AggregatedLevel> bids, std::span<const AggregatedLevel> asks,
                     std::optional<double> best_bid);

 private:
  // First in, first out, with room for one value past its limit: the newest value goes in before the
  // oldest leaves.
  template <class T, std::size_t Limit>
  class Window {
   public:
    static constexpr std::size_t kLimit = Limit;
    void push(T value) {
      buf_[wrap(head_ + size_)] = value;
      ++size_;
    }
    T pop_oldest() {
      const T value = buf_[head_];
      head_ = wrap(head_ + 1);
      --size_;
      return value;
    }
    std::size_t size() const { return size_; }
    template <class F>  // f(value), oldest first
    void for_each(F&& f) const {
      const std::size_t first = std::min(size_, buf_.size() - head_);
      for (std::size_t i = 0; i < first; ++i) f(buf_[head_ + i]);
      for (std::size_t i = 0; i < size_ - first; ++i) f(buf_[i]);
    }

   private:
    static std::size_t wrap(std::size_t i) { return i >= Limit + 1 ? i - (Limit + 1) : i; }
    std::array<T, Limit + 1> buf_{};
    std::size_t head_ = 0;
    std::size_t size_ = 0;
  };

  template <std::size_t Limit>
  static void add_imbalance(Window<double, Limit>& window, double& sum, double imbalance);

  std::optional<double> last_best_bid_;
  Window<double, 20> pressure_history_;
  Window<double, 5> imbalance_5_;
  Window<double, 20> imbalance_20_;
  Window<double, 100> imbalance_100_;
  Window<std::int8_t, 20> tick_history_;
  double cum5_ = 0.0;
  double cum20_ = 0.0;
  double cum100_ = 0.0;
};

}  // namespace orvane::depthscope
