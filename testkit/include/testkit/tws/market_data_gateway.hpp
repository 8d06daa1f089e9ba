#pragma once
// A fake gateway for market-data tests: it accepts every connection as a paper account at server version 176,
// keeps every request of every connection, and sends what the test gives it on the newest connection, so a test
// answers a subscription once it has seen the request. Beside it, the gateway's market-data messages written out
// field by field from the TWS API's message layouts.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "testkit/tws/fake_tws_gateway.hpp"

namespace orvane::testkit::tws {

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

class MarketDataGateway {
 public:
  MarketDataGateway()
      : gw_([this](FakeTwsSession& s) {
          if (!s.accept(176, "DU111")) return;
          {
            std::lock_guard lk(m_);
            session_ = &s;
          }
          while (auto m = s.read_message()) {
            std::lock_guard lk(m_);
            if (!m->empty()) requests_.push_back(std::move(*m));
            cv_.notify_all();
          }
          std::lock_guard lk(m_);
          // A newer connection may already have taken the place of this one.
          if (session_ == &s) session_ = nullptr;
        }) {}

  std::uint16_t port() const { return static_cast<std::uint16_t>(gw_.port()); }

  // The `n`th request with message id `message` (0 the first) of any connection, once it has arrived.
  std::optional<Fields> request(const std::string& message, std::size_t n = 0) {
    std::unique_lock lk(m_);
    std::optional<Fields> found;
    cv_.wait_for(lk, std::chrono::seconds(10), [&] {
      std::size_t seen = 0;
      for (const auto& r : requests_) {
        if (r[0] == message && seen++ == n) {
          found = r;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  std::string id_of(const std::string& message, std::size_t n = 0) {
    auto r = request(message, n);
    EXPECT_TRUE(r) << "no request " << message << " #" << n;
    return r ? request_id(*r) : "";
  }
  std::size_t count(const std::string& message) const {
    std::lock_guard lk(m_);
    return std::count_if(requests_.begin(), requests_.end(), [&](const Fields& f) { return f[0] == message; });
  }
  void send(const Fields& fields) {
    std::lock_guard lk(m_);
    if (session_) session_->send(fields);
  }
  void drop_connection() {
    std::lock_guard lk(m_);
    if (session_) session_->close();
  }
  std::size_t connections() const { return gw_.connections(); }

 private:
  mutable std::mutex m_;
  std::condition_variable cv_;
  FakeTwsSession* session_ = nullptr;
  std::vector<Fields> requests_;
  FakeTwsGateway gw_;  // last: its sessions stop before the members they use go
};

}  // namespace orvane::testkit::tws
