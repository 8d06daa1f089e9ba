/*
 * Keeps a copy of each emitted event in arrival order, so that a test can ask afterwards what was
 * sent. One mutex guards the list and the scripted error, and the queries return copies, so a
 * result stays valid while other threads go on emitting.
 */
#include "testkit/recording_sink.hpp"

namespace orvane::testkit {

core::EmitResult RecordingSink::emit(std::string_view event, std::string payload_json,
                                     const core::EventTarget& target) {
  std::lock_guard lock(mutex_);
  events_.push_back(Event{std::string(event), std::move(payload_json), target});
  // The event is recorded before the error is returned, so a failed emit still shows up in count
  // and last. The error stays for later emits too; clear drops only the events.
  if (error_) return runtime::unexpected(*error_);
  return {};
}

void RecordingSink::fail_with(std::string error) {
  std::lock_guard lock(mutex_);
  error_ = std::move(error);
}

std::vector<RecordingSink::Event> RecordingSink::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<RecordingSink::Event> RecordingSink::events_named(std::string_view name) const {
  std::lock_guard lock(mutex_);
  std::vector<Event> out;
  for (const auto& e : events_) {
    if (e.name == name) out.push_back(e);
  }
  return out;
}

std::size_t RecordingSink::count(std::string_view name) const { return events_named(name).size(); }

std::optional<RecordingSink::Event> RecordingSink::last(std::string_view name) const {
  std::lock_guard lock(mutex_);
  for (auto it = events_.rbegin(); it != events_.rend(); ++it) {
    if (it->name == name) return *it;
  }
  return std::nullopt;
}

void RecordingSink::clear() {
  std::lock_guard lock(mutex_);
  events_.clear();
}

}  // namespace orvane::testkit
