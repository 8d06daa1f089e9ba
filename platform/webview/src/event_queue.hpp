#pragma once
// One window's events on their way to its page. An event evaluated into a page before its script listens is
// lost, so events wait here until the page says it is ready; a new document (a reload, a crashed web process)
// listens no more until it says so again.
#include <cstddef>
#include <deque>
#include <optional>
#include <string>

namespace orvane::platform::webview {

class EventQueue {
 public:
  // Past `limit` waiting events the oldest are dropped.
  explicit EventQueue(std::size_t limit) : limit_(limit) {}

  struct Queued {
    bool schedule_flush = false;  // the page listens and no flush is scheduled yet: the caller schedules one
    bool started_dropping = false;  // the first event dropped since the last delivery
  };
  // `detail` is the event's JSON text {event, target, payload}.
  Queued push(std::string detail);
  // The page listens now; true when the caller must schedule a flush for what waits.
  bool set_ready();
  void set_not_ready() { ready_ = false; }

  // The script that delivers every waiting event in one go, and the queue emptied; nothing while the page does
  // not listen or nothing waits. Either way the scheduled flush is done.
  std::optional<std::string> take_delivery_script();

 private:
  std::size_t limit_;
  std::deque<std::string> waiting_;
  bool ready_ = false;
  bool flush_scheduled_ = false;
  bool dropping_ = false;
};

}  // namespace orvane::platform::webview
