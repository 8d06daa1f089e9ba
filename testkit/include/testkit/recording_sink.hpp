#pragma once
// An EventSink that keeps every event it is given, for tests of whatever emits to the front end.
//
//   testkit::RecordingSink sink;
//   core::emit_state_update(sink, state);
//   ASSERT_TRUE(testkit::eventually([&] { return sink.count("state-update") == 1; }));
//   auto payload = nlohmann::json::parse(sink.last("state-update")->payload);
//
// Thread-safe: emitters call it from any thread while the test inspects it.
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/state/event_sink.hpp"

namespace orvane::testkit {

class RecordingSink : public core::EventSink {
 public:
  struct Event {
    std::string name;
    std::string payload;  // the JSON text as emitted
    core::EventTarget target;
    bool operator==(const Event&) const = default;
  };

  core::EmitResult emit(std::string_view event, std::string payload_json, const core::EventTarget& target) override;

  // Every later emit answers this error (the event is still recorded, as a shell would have seen it).
  void fail_with(std::string error);

  std::vector<Event> events() const;
  std::vector<Event> events_named(std::string_view name) const;
  std::size_t count(std::string_view name) const;
  std::optional<Event> last(std::string_view name) const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<Event> events_;
  std::optional<std::string> error_;
};

}  // namespace orvane::testkit
