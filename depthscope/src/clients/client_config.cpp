#include "depthscope/clients/client_config.hpp"

#include <fmt/format.h>

// One host serves the websocket and QUIC endpoints; an installation setting (CMake:
// ORVANE_MARKET_DATA_HOST), shared with the configuration's market-data defaults.
#ifndef ORVANE_MARKET_DATA_HOST
#define ORVANE_MARKET_DATA_HOST "depthscope.quillmark.com"
#endif

namespace orvane::depthscope {

ClientConfig::ClientConfig()
    : server_url(fmt::format("wss://{}/api/ws/l2", ORVANE_MARKET_DATA_HOST)),
      quic_url(fmt::format("quic://{}:4433", ORVANE_MARKET_DATA_HOST)),
      tunnel_quic_url(quic_url) {}

std::string_view ClientConfig::ibkr_host_or_default() const {
  return ibkr_host ? std::string_view(*ibkr_host) : std::string_view("127.0.0.1");
}

}  // namespace orvane::depthscope
