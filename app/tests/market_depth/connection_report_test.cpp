// What the page is told of a session's connection, with the source's flag set by hand: a watched flag (a client's,
// the broker link's) and a polled one (the TWS connection's). A connect that succeeds says true once, a source that
// has no connection says false, and every later change is told once.
#include "app/market_depth/connection_report.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "depthscope/clients/connection_flag.hpp"
#include "market_depth/forwarder_fixture.hpp"

namespace orvane::app {
namespace {

using namespace std::chrono_literals;

const std::string kTrue = R"(l2-connection-status {"connected":true,"symbol":"AAPL","protocol":"quic","level":"l2"})";
const std::string kFalse = R"(l2-connection-status {"connected":false,"symbol":"AAPL","protocol":"quic","level":"l2"})";

// A grace that never passes within a test, and one that passes at once.
constexpr ReportTimings kPatient{.connect_grace = 1h, .poll = 10ms};
constexpr ReportTimings kHasty{.connect_grace = 10ms, .poll = 10ms};

// One source whose flag the test sets, watched or polled.
struct Flag {
  bool watched = true;
  std::shared_ptr<depthscope::ConnectionFlag> flag = std::make_shared<depthscope::ConnectionFlag>();
  std::shared_ptr<std::atomic<bool>> polled = std::make_shared<std::atomic<bool>>(false);

  void set(bool connected) {
    if (watched) {
      flag->store(connected);
    } else {
      polled->store(connected);
    }
  }
  SourceConnection source(ReportTimings timings) const {
    SourceConnection s = watched ? SourceConnection::watched(flag->watch())
                                 : SourceConnection::polled([polled = polled] { return polled->load(); });
    s.timings = timings;
    return s;
  }
  const char* name() const { return watched ? "watched" : "polled"; }
};

class ConnectionReportTest : public testing::ForwarderTest {
 protected:
  // The report of a session whose page has been told `told`, stopped by the fixture's stop signal.
  TaskHandle start(SourceConnection source, std::optional<bool> told = std::nullopt) {
    core::L2ConnectionStatusPayload status{true, "AAPL", std::string("quic"), std::string("l2")};
    return rt.spawn(report_l2_connection(sink, state, std::move(status), std::move(source), told, *stop_rx));
  }
  bool told(const std::vector<std::string>& lines) const {
    return testkit::eventually([&] { return event_lines() == lines; });
  }
  // Stops the report and checks that it ended without a word.
  void stop(TaskHandle& report) {
    const auto before = event_lines();
    stop_tx->send(true);
    EXPECT_TRUE(ended(report));
    EXPECT_EQ(event_lines(), before);
  }
  void SetUp() override {
    ForwarderTest::SetUp();
    auto [tx, rx] = runtime::watch_channel(false);
    stop_tx.emplace(std::move(tx));
    stop_rx.emplace(std::move(rx));
    sink->clear();
    session.depth_changed.store(false);
  }
};

TEST_F(ConnectionReportTest, AConnectThatSucceedsIsToldOnceAndNeverAsFalseFirst) {
  for (const bool watched : {true, false}) {
    Flag f{watched};
    SCOPED_TRACE(f.name());
    SetUp();
    auto report = start(f.source(kPatient));
    EXPECT_EQ(event_lines(), std::vector<std::string>{});
    f.set(true);
    ASSERT_TRUE(told({kTrue}));
    // The page emptied its ladder on hearing of it: the depth forwarder draws the book again.
    EXPECT_TRUE(session.depth_changed.load());
    f.set(true);
    stop(report);
    EXPECT_EQ(event_lines(), std::vector<std::string>{kTrue});
  }
}

TEST_F(ConnectionReportTest, ASourceWithoutAConnectionIsToldSoAndEachChangeAfterOnce) {
  struct Case {
    const char* name;
    ReportTimings timings;
    std::optional<bool> told;  // by the spawner, before the report starts
    std::vector<std::string> first;
  };
  const std::vector<Case> cases = {
      {"never connected, once the grace has passed", kHasty, std::nullopt, {kFalse}},
      {"connected at once, then lost", kPatient, true, {kFalse}},
  };
  for (const Case& c : cases) {
    for (const bool watched : {true, false}) {
      Flag f{watched};
      SCOPED_TRACE(std::string(c.name) + ", " + f.name());
      SetUp();
      if (c.told == true) f.set(true);
      auto report = start(f.source(c.timings), c.told);
      if (c.told == true) f.set(false);
      ASSERT_TRUE(told(c.first));
      f.set(true);
      ASSERT_TRUE(told({kFalse, kTrue}));
      f.set(false);
      ASSERT_TRUE(told({kFalse, kTrue, kFalse}));
      stop(report);
    }
  }
}

// The broker feed's case: a broker that connects (again) is subscribed anew before the page hears of it, and a
// subscription that does not hold is told as not connected, with what failed after the word.
TEST_F(ConnectionReportTest, AConnectionThatComesBackIsRenewedBeforeThePageHearsOfIt) {
  for (const bool holds : {true, false}) {
    SCOPED_TRACE(holds ? "holds" : "refused");
    SetUp();
    Flag f;
    auto source = f.source(kPatient);
    auto generation = std::make_shared<std::atomic<std::uint64_t>>(1);
    source.connection = [generation] { return generation->load(); };
    auto renewals = std::make_shared<std::atomic<int>>(0);
    auto reports_before = std::make_shared<std::atomic<std::size_t>>(99);
    source.on_regained = [this, renewals, reports_before, holds](std::uint64_t) -> runtime::Task<Renewal> {
      if (renewals->fetch_add(1) == 0) reports_before->store(sink->count("l2-connection-status"));
      co_return Renewal{holds, holds ? std::nullopt : std::optional<std::string>("AAPL: depth refused")};
    };
    auto report = start(std::move(source), std::nullopt);
    f.set(true);
    if (holds) {
      ASSERT_TRUE(told({kTrue}));
    } else {
      ASSERT_TRUE(testkit::eventually([&] { return sink->count("depth-status") == 1; }));
      EXPECT_EQ(event_lines(), (std::vector<std::string>{kFalse, R"(depth-status "AAPL: depth refused")"}));
    }
    EXPECT_EQ(reports_before->load(), 0u);
    // The same connection is not renewed again; the next one is.
    f.set(false);
    f.set(true);
    generation->store(2);
    f.set(false);
    f.set(true);
    EXPECT_TRUE(testkit::eventually([&] { return renewals->load() == 2; })) << renewals->load();
    stop(report);
  }
}

// A broker connection can give way to another with the report never seeing the flag down (a reconnect between two
// of its looks): the page has been told "connected" already, yet the new connection knows nothing of the symbol.
TEST_F(ConnectionReportTest, AConnectionReplacedWhileThePageSaysConnectedIsRenewedWithoutANewWord) {
  auto generation = std::make_shared<std::atomic<std::uint64_t>>(1);
  auto source = SourceConnection::polled([] { return true; });
  source.timings = kPatient;
  source.connection = [generation] { return generation->load(); };
  source.renewed = 1;
  auto renewed = std::make_shared<std::vector<std::uint64_t>>();
  auto renewed_lock = std::make_shared<std::mutex>();
  source.on_regained = [renewed, renewed_lock](std::uint64_t connection) -> runtime::Task<Renewal> {
    {
      std::lock_guard lock(*renewed_lock);
      renewed->push_back(connection);
    }
    co_return Renewal{};
  };
  const auto renewals = [&] {
    std::lock_guard lock(*renewed_lock);
    return *renewed;
  };
  auto report = start(std::move(source), true);
  generation->store(2);
  EXPECT_TRUE(testkit::eventually([&] { return renewals() == std::vector<std::uint64_t>{2}; }))
      << "the connection that replaced the one the page was told of was never renewed (" << renewals().size()
      << " renewals)";
  generation->store(3);
  EXPECT_TRUE(testkit::eventually([&] { return renewals() == std::vector<std::uint64_t>{2, 3}; }));
  // The page already says connected, and so it stays: nothing more to tell it.
  stop(report);
  EXPECT_EQ(event_lines(), std::vector<std::string>{});
}

TEST_F(ConnectionReportTest, AClientWhoseTaskEndedIsToldAsNotConnected) {
  auto flag = std::make_shared<depthscope::ConnectionFlag>();
  flag->store(true);
  auto source = SourceConnection::watched(flag->watch());
  source.timings = kPatient;
  auto report = start(std::move(source), true);
  // The last share of the flag goes with the client task, its last value unchanged.
  flag.reset();
  ASSERT_TRUE(told({kFalse}));
  EXPECT_TRUE(ended(report));
}

TEST_F(ConnectionReportTest, AfterTheStopNothingIsTold) {
  for (const bool watched : {true, false}) {
    Flag f{watched};
    SCOPED_TRACE(f.name());
    SetUp();
    f.set(true);
    auto report = start(f.source(kHasty), true);
    stop_tx->send(true);
    f.set(false);
    EXPECT_TRUE(ended(report));
    EXPECT_EQ(event_lines(), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace orvane::app
