#pragma once
// What every fault drill checks once the fault is set off: the page is told within the drill's limit, and
// the app still answers the page.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "testkit/eventually.hpp"
#include "testkit/recording_sink.hpp"

namespace orvane::app::testing {

// A trader must learn of a fault within this; every drill waits this long and no longer.
inline constexpr std::chrono::seconds kToldWithin{10};

// The first "connection-status" after the first `skip` ones, within the limit; none when the page was not told.
inline std::optional<nlohmann::json> connection_status_after(const testkit::RecordingSink& sink, std::size_t skip) {
  std::optional<nlohmann::json> status;
  (void)testkit::eventually(
      [&] {
        auto all = sink.events_named("connection-status");
        if (all.size() <= skip) return false;
        status = nlohmann::json::parse(all[skip].payload);
        return true;
      },
      kToldWithin);
  return status;
}

// A command's answer of JSON null, as error_of writes it.
inline constexpr const char* kOk = "<ok: null>";

inline const nlohmann::json kServerClosed = {
    {"connected", false}, {"account", nullptr}, {"status", "Disconnected (server closed connection)"}};
inline const nlohmann::json kServerStoppedAnswering = {
    {"connected", false}, {"account", nullptr}, {"status", "Disconnected (server stopped answering)"}};

}  // namespace orvane::app::testing
