/*
 * Holds events until the page can take them, then hands them over as one JSON array. push or
 * set_ready asks for a flush at most once, and take_batch ends that request. An event named in
 * replacing_ keeps one waiting entry per event and target, found through latest_.
 */
#include "webview/event_queue.hpp"

namespace orvane::platform::webview {
EventQueue::Queued EventQueue::push(std::string_view event, std::string_view target, std::string detail) {
  Queued queued;
  if (replacing_.contains(event)) {
    Key key{std::string(event), std::string(target)};
    // The newer event joins at the back: after A1, B1, A2 the page gets B1, A2.
    if (auto older = latest_.find(key); older != latest_.end()) {
      waiting_.erase(older->second);
      latest_.erase(older);
    }
    waiting_.push_back({std::string(event), std::string(target), std::move(detail)});
    latest_.emplace(std::move(key), std::prev(waiting_.end()));
  } else {
    waiting_.push_back({std::string(event), std::string(target), std::move(detail)});
  }
  if (waiting_.size() > limit_) {
    Waiting& oldest = waiting_.front();
    // The index entry must go before pop_front, or a later push of this key would erase through a
    // dead iterator.
    if (auto it = latest_.find(Key{oldest.event, oldest.target});
        it != latest_.end() && it->second == waiting_.begin()) {
      latest_.erase(it);
    }
    ++dropped_[oldest.event];
    if (!dropping_) queued.first_dropped = oldest.event;
    dropping_ = true;
    waiting_.pop_front();
  }
  if (ready_ && !flush_scheduled_) {
    flush_scheduled_ = true;
    queued.schedule_flush = true;
  }
  return queued;
}

bool EventQueue::set_ready() {
  ready_ = true;
  if (waiting_.empty() || flush_scheduled_) return false;
  flush_scheduled_ = true;
  return true;
}

std::optional<std::string> EventQueue::take_batch() {
  // Cleared even when nothing is delivered; left set, it would keep push and set_ready from asking
  // for another flush.
  flush_scheduled_ = false;
  if (!ready_ || waiting_.empty()) return std::nullopt;
  // One batch per delivery: a burst of trades costs the page one answer.
  std::string batch = "[";
  bool first = true;
  for (const Waiting& waiting : waiting_) {
    if (!first) batch += ',';
    batch += waiting.detail;
    first = false;
  }
  batch += "]";
  waiting_.clear();
  latest_.clear();
  dropping_ = false;
  return batch;
}

std::vector<std::pair<std::string, std::size_t>> EventQueue::take_losses() {
  std::vector<std::pair<std::string, std::size_t>> losses(dropped_.begin(), dropped_.end());
  dropped_.clear();
  return losses;
}

}  // namespace orvane::platform::webview
