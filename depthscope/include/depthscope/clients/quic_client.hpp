#pragma once
// The market-data client over QUIC: connects, authorises, subscribes one symbol, turns the service's
// datagrams and one-frame streams into records on the handle's channels, forwards depth commands, and
// connects again 3 seconds after every ended connection until `shutdown` is raised.
#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "depthscope/clients/market_data_handle.hpp"
#include "runtime/watch.hpp"

namespace orvane::depthscope {

// The frames a stream may carry; a longer announced length drops that stream.
inline constexpr std::uint32_t kMaxStreamFrame = 1'000'000;

// Starts the client task on `ex` and returns at once; nothing has touched the network yet.
MarketDataHandle spawn_quic_client(boost::asio::any_io_executor ex, std::string quic_url, std::string symbol,
                                   std::optional<std::string> api_key, bool luld, bool level1,
                                   runtime::WatchReceiver<bool> shutdown);

}  // namespace orvane::depthscope
