#pragma once
// The connect of broker type "ibkr": one TWS connection, the managed accounts and the account choice, the
// live-account guard, the first snapshot (positions, open orders, account summary), and the two subscriptions
// the stream follows.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/config/broker_config.hpp"
#include "core/state/broker.hpp"
#include "ibkr/ibkr_broker.hpp"
#include "ibkr/ibkr_stream.hpp"
#include "ibkr/snapshot_fetches.hpp"
#include "net/tws/client.hpp"

namespace orvane::ibkr {

inline constexpr std::string_view kDefaultGatewayAddress = "127.0.0.1:4002";
inline constexpr std::int32_t kDefaultBaseClientId = 2001;

// Raised by one at every connect attempt of the process, failed ones too, so that no two attempts share a
// client id: TWS refuses a client id still held by a connection it has not yet noticed is gone.
std::atomic<std::int32_t>& ibkr_connect_counter();

struct IbkrConnectServices {
  std::atomic<std::int32_t>* connect_counter = &ibkr_connect_counter();
  net::tws::ConnectOptions tws;
  std::chrono::milliseconds answer_limit = kFetchAnswerLimit;
  std::chrono::milliseconds cancel_limit = IbkrOperationLimits{}.cancel;
  IbkrStreamTimings stream;
};

// Blocking; runs on the blocking pool.
core::BrokerResult<core::BrokerConnection> ibkr_connect(const core::BrokerConfig& broker,
                                                        const core::AccountConfig& account,
                                                        const IbkrConnectServices& services = {});

// The connect failure's hint for a TWS client error text: " — " and a sentence, or empty.
std::string ibkr_connect_hint(std::string_view error_text);

}  // namespace orvane::ibkr
