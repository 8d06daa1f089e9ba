#pragma once
// The connect of the operation and stream tests: the fake gateway's paper account, with short limits.
#include <gtest/gtest.h>

#include <chrono>

#include "ibkr/ibkr_connect.hpp"
#include "testkit/tws/fake_tws_gateway.hpp"

namespace orvane::ibkr::test {

// An empty connection (and a failed test) when the connect fails.
inline core::BrokerConnection paper_connect(const testkit::tws::FakeTwsGateway& gateway, IbkrConnectServices s) {
  s.tws.handshake_timeout = std::chrono::seconds(2);
  s.answer_limit = std::chrono::seconds(2);
  core::BrokerConfig broker;
  broker.gateway_address = gateway.address();
  auto c = ibkr_connect(broker, {std::nullopt, false}, s);
  EXPECT_TRUE(c) << c.error().to_string();
  return c ? std::move(*c) : core::BrokerConnection{};
}

}  // namespace orvane::ibkr::test
