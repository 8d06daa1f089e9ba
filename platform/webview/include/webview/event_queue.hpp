#pragma once
// One window's events on their way to its page. An event handed to a page before its script listens is lost,
// so events wait here until the page says it is ready; a new document (a reload, a crashed web process)
// listens no more until it says so again.
//
// An event that carries a whole state (a snapshot, a status) makes an older one of the same name and target
// worthless: while they wait, the newer one takes the older one's place at the back, where it was emitted, so
// that what the page receives is always a subsequence of what was emitted, in emitted order. Every other event
// is kept. Only past the limit are events lost, the oldest first, and each loss is counted by event name.
#include <cstddef>
#include <list>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvane::platform::webview {

class EventQueue {
 public:
  // `replacing`: the names of the events that carry a whole state. Past `limit` waiting events the oldest
  // are dropped.
  EventQueue(std::size_t limit, std::set<std::string, std::less<>> replacing)
      : limit_(limit), replacing_(std::move(replacing)) {}

  struct Queued {
    bool schedule_flush = false;  // the page listens and no flush is scheduled yet: the caller schedules one
    std::optional<std::string> first_dropped;  // the name of the first event dropped since the last delivery
  };
  // `detail` is the event's JSON text {event, target, payload}.
  Queued push(std::string_view event, std::string_view target, std::string detail);
  // The page listens now; true when the caller must schedule a flush for what waits.
  bool set_ready();
  void set_not_ready() { ready_ = false; }

  // Every waiting event in one go, as the JSON array of their details, and the queue emptied; nothing while
  // the page does not listen or nothing waits. Either way the scheduled flush is done.
  std::optional<std::string> take_batch();
  // The scheduled flush is done and found no one to deliver to: what waits stays, and the next push or
  // set_ready says to flush again.
  void flush_deferred() { flush_scheduled_ = false; }
  // The events dropped since the last call, as (name, count) in name order; the count starts again.
  std::vector<std::pair<std::string, std::size_t>> take_losses();

 private:
  struct Waiting {
    std::string event;
    std::string target;
    std::string detail;
  };
  using Key = std::pair<std::string, std::string>;  // event, target

  std::size_t limit_;
  std::set<std::string, std::less<>> replacing_;
  std::list<Waiting> waiting_;
  std::map<Key, std::list<Waiting>::iterator> latest_;  // the waiting event of each replacing key
  std::map<std::string, std::size_t> dropped_;
  bool ready_ = false;
  bool flush_scheduled_ = false;
  bool dropping_ = false;
};

}  // namespace orvane::platform::webview
