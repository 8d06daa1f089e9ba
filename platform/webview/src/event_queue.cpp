#include "event_queue.hpp"

namespace orvane::platform::webview {
namespace {
constexpr const char* kEventName = "orvane-ipc";
}  // namespace

EventQueue::Queued EventQueue::push(std::string detail) {
  Queued queued;
  waiting_.push_back(std::move(detail));
  if (waiting_.size() > limit_) {
    waiting_.pop_front();
    queued.started_dropping = !dropping_;
    dropping_ = true;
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

std::optional<std::string> EventQueue::take_delivery_script() {
  flush_scheduled_ = false;
  if (!ready_ || waiting_.empty()) return std::nullopt;
  // One script per batch: a burst of trades costs one evaluation, and a listener that throws stops no other.
  std::string script = "(function(e){for(const d of e)window.dispatchEvent(new CustomEvent(\"";
  script += kEventName;
  script += "\",{detail:d}));})([";
  bool first = true;
  for (std::string& detail : waiting_) {
    if (!first) script += ',';
    script += detail;
    first = false;
  }
  script += "]);";
  waiting_.clear();
  dropping_ = false;
  return script;
}

}  // namespace orvane::platform::webview
