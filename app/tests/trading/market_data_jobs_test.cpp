#include "app/trading/market_data_jobs.hpp"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/trading/broker_command.hpp"
#include "runtime/runtime.hpp"
#include "testkit/eventually.hpp"
#include "testkit/fake_broker.hpp"

namespace orvane::app {
namespace {

using Op = testkit::FakeBroker::Op;
using Call = testkit::FakeBroker::Call;
using Job = FailedSubscriptions (*)(std::shared_ptr<core::Broker>, std::string);

struct JobCase {
  const char* name;
  Job job;
  std::vector<Call> calls;
};

// Subscribe lists first, unsubscribe lists second; quotes take the one list.
const std::vector<JobCase>& job_cases() {
  static const std::vector<JobCase> cases{
      {"subscribe",
       market_data_subscribe_job,
       {{Op::SubscribeDepth, {"[AAPL]", "[]"}},
        {Op::SubscribeTimeAndSales, {"[AAPL]", "[]"}},
        {Op::SubscribeQuotes, {"[AAPL]"}}}},
      // The quotes of the old symbol stay subscribed.
      {"stop", market_data_stop_job, {{Op::SubscribeDepth, {"[]", "[AAPL]"}}, {Op::SubscribeTimeAndSales, {"[]", "[AAPL]"}}}},
      {"depth on", depth_on_job, {{Op::SubscribeDepth, {"[AAPL]", "[]"}}}},
      {"depth off", depth_off_job, {{Op::SubscribeDepth, {"[]", "[AAPL]"}}}},
  };
  return cases;
}

TEST(MarketDataJobs, CallTheBrokerInOrder) {
  for (const auto& c : job_cases()) {
    SCOPED_TRACE(c.name);
    auto broker = std::make_shared<testkit::FakeBroker>();
    (void)c.job(broker, "AAPL");
    EXPECT_EQ(broker->calls(), c.calls);
  }
}

// Each failed call is told, in call order, and none stops the next.
TEST(MarketDataJobs, AFailedCallDoesNotStopTheRestAndEachIsTold) {
  const std::map<Op, std::string> refused{{Op::SubscribeDepth, "depth refused"},
                                          {Op::SubscribeTimeAndSales, "time and sales refused"},
                                          {Op::SubscribeQuotes, "quotes refused"}};
  for (const auto& c : job_cases()) {
    SCOPED_TRACE(c.name);
    auto broker = std::make_shared<testkit::FakeBroker>();
    EXPECT_EQ(c.job(broker, "AAPL"), std::nullopt);
    broker = std::make_shared<testkit::FakeBroker>();
    for (const auto& [op, text] : refused) broker->fail(op, core::CoreError::http(text));
    std::string told;
    for (const auto& call : c.calls) told += (told.empty() ? "" : "; ") + ("HTTP error: " + refused.at(call.op));
    EXPECT_EQ(c.job(broker, "AAPL"), told);
    EXPECT_EQ(broker->calls(), c.calls);
  }
}

TEST(MarketDataJobs, RunOnTheBlockingPoolAndKeepTheBrokerAlive) {
  runtime::Runtime rt;
  auto broker = std::make_shared<testkit::FakeBroker>();
  std::weak_ptr<testkit::FakeBroker> alive = broker;
  std::shared_ptr<core::Broker> reference = broker;
  broker.reset();  // as a disconnect clears broker_client while the job is queued
  auto job = [reference = std::move(reference)] {
    EXPECT_TRUE(runtime::Runtime::on_blocking_thread());
    (void)market_data_subscribe_job(reference, "MSFT");
  };
  auto ran = rt.block_on(run_broker_job(rt, std::move(job)));
  EXPECT_TRUE(ran);
  // The job lets go of its reference once it has ended (the pool drops the job just after it reports).
  EXPECT_TRUE(testkit::eventually([&] { return alive.expired(); }));
}

}  // namespace
}  // namespace orvane::app
