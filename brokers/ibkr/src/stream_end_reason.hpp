#pragma once
// Why an IBKR stream ended, as the trader is told it: the polling thread's finding that TWS stopped answering,
// and the orders the connection took with it that TWS never confirmed, which the order-update thread finds once
// it has read all TWS sent. The two threads learn these apart and in either order; each finding leaves the
// whole text in the stream's end, which the stream loop reads only once every thread has let go of the channel
// and shows as "Disconnected (…)".
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/state/broker.hpp"

namespace orvane::ibkr {

inline constexpr std::string_view kServerStoppedAnswering = "server stopped answering";
// The stream loop's own words for an end without a reason; the orders' texts need a reason to follow.
inline constexpr std::string_view kServerClosedConnection = "server closed connection";

class IbkrStreamEndReason {
 public:
  explicit IbkrStreamEndReason(std::shared_ptr<core::StreamEnd> end) : end_(std::move(end)) {}

  void stopped_answering() {
    std::lock_guard lk(m_);
    reason_ = std::string(kServerStoppedAnswering);
    publish();
  }

  // One text per order.
  void unconfirmed_orders(std::vector<std::string> texts) {
    std::lock_guard lk(m_);
    orders_ = std::move(texts);
    publish();
  }

 private:
  void publish() {
    if (!reason_ && orders_.empty()) return;
    std::string why = reason_.value_or(std::string(kServerClosedConnection));
    for (const auto& text : orders_) why += "; " + text;
    end_->set(std::move(why));
  }

  std::mutex m_;
  std::optional<std::string> reason_;
  std::vector<std::string> orders_;
  std::shared_ptr<core::StreamEnd> end_;
};

}  // namespace orvane::ibkr
