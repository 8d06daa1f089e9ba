#pragma once
// What the IBKR market-data tests share: the log lines of the library's IBKR targets, the gateway's
// market-data messages at server version 176, and the next record of a channel.
#include <gtest/gtest.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "depthscope/clients/market_data_handle.hpp"
#include "depthscope/records.hpp"
#include "testkit/eventually.hpp"
#include "testkit/tws/fake_tws_gateway.hpp"
#include "testkit/tws/market_data_gateway.hpp"

namespace orvane::depthscope::test {

using testkit::tws::Fields;

// Every line of the library's IBKR targets as "level text" ("info", "warning", "debug"), DEBUG included.
class IbkrLog {
 public:
  IbkrLog() : previous_(spdlog::default_logger()) {
    sink_->set_formatter(std::make_unique<spdlog::pattern_formatter>("%l %v", spdlog::pattern_time_type::local, ""));
    auto logger = std::make_shared<spdlog::logger>("orvane2", sink_);
    logger->set_level(spdlog::level::debug);
    spdlog::set_default_logger(logger);
    drop_targets();  // the targets take their sinks from the default logger when first used
  }
  ~IbkrLog() {
    drop_targets();
    spdlog::set_default_logger(previous_);
  }
  std::vector<std::string> lines() const { return sink_->last_formatted(); }
  bool has(const std::string& line) const {
    const auto all = lines();
    return std::find(all.begin(), all.end(), line) != all.end();
  }
  std::size_t count_containing(const std::string& part) const {
    const auto all = lines();
    return std::count_if(all.begin(), all.end(), [&](const std::string& l) { return l.find(part) != l.npos; });
  }

 private:
  static void drop_targets() {
    spdlog::drop("depthscope::ibkr");
    spdlog::drop("depthscope::ibkr_client");
  }
  std::shared_ptr<spdlog::logger> previous_;
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_ = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(512);
};

// The gateway's market-data messages live with the fake gateway; the tests name them from here.
using testkit::tws::all_last;
using testkit::tws::contract_data;
using testkit::tws::contract_data_end;
using testkit::tws::depth_row;
using testkit::tws::depth_row_l2;
using testkit::tws::request_id;
using testkit::tws::tick_size;
using testkit::tws::tick_string;

// The next record, or the end (an empty optional); fails the test when neither comes.
template <class T>
std::optional<T> next(Receiver<T>& rx) {
  std::optional<std::optional<T>> got;
  EXPECT_TRUE(testkit::eventually([&] { return (got = rx.poll()).has_value(); })) << "nothing arrived";
  return got ? std::move(*got) : std::nullopt;
}

// The contract-details task's "nothing found", as against the end of its channel.
inline const std::optional<std::optional<ContractInfo>> kNoInfo{std::optional<ContractInfo>()};

}  // namespace orvane::depthscope::test
