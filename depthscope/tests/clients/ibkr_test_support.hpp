#pragma once
// What the IBKR market-data tests share: the log lines of the library's IBKR targets, and the gateway's
// market-data messages at server version 176, written out from the TWS API's message layouts.
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "testkit/tws/fake_tws_gateway.hpp"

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

// The request id of the client's market-data requests: reqMktData (1), reqMktDepth (10) and
// reqContractDetails (9) carry a version first, reqTickByTickData (97) does not.
inline std::string request_id(const Fields& f) { return f.at(0) == "97" ? f.at(1) : f.at(2); }

// marketDepth (12) and marketDepthL2 (13), version 1; L2 ends with the smart-depth flag.
inline Fields depth_row(const std::string& id, int position, int operation, int side, const std::string& price,
                        const std::string& size) {
  return {"12", "1", id, std::to_string(position), std::to_string(operation), std::to_string(side), price, size};
}
inline Fields depth_row_l2(const std::string& id, int position, const std::string& maker, int operation, int side,
                           const std::string& price, const std::string& size) {
  return {"13", "1", id, std::to_string(position), maker, std::to_string(operation), std::to_string(side),
          price, size, "1"};
}
// tickByTick (99) of type AllLast (2): time, price, size, attribute mask, exchange, special conditions.
inline Fields all_last(const std::string& id, const std::string& time, const std::string& price,
                       const std::string& size, const std::string& exchange) {
  return {"99", id, "2", time, price, size, "0", exchange, ""};
}
// tickString (46) and tickSize (2), version 6.
inline Fields tick_string(const std::string& id, int tick_type, const std::string& value) {
  return {"46", "6", id, std::to_string(tick_type), value};
}
inline Fields tick_size(const std::string& id, int tick_type, const std::string& size) {
  return {"2", "6", id, std::to_string(tick_type), size};
}
// contractData (10) without a version, as servers from 164 on send it, then contractDataEnd (52).
inline Fields contract_data(const std::string& id, const std::string& symbol, const std::string& long_name,
                            const std::string& industry, const std::string& category) {
  return {"10", id, symbol, "STK", "", "0", "", "SMART", "USD", symbol, "NMS", "NMS", "265598", "0.01", "",
          "ACTIVETIM,AD", "SMART,NASDAQ", "1", "0", long_name, "NASDAQ", "", industry, category, category,
          "US/Eastern", "20261216:0400-20261216:2000", "20261216:0930-20261216:1600", "", "", "1", "ISIN",
          "US0378331005", "1", "", "", "26,26", "", "COMMON", "1", "1", "100"};
}
inline Fields contract_data_end(const std::string& id) { return {"52", "1", id}; }

}  // namespace orvane::depthscope::test
