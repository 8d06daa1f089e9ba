#pragma once
// Connection settings of the market-data library. Only the Interactive Brokers fields are read in this
// program; the service URLs, transport and log settings are carried with their defaults.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvane::depthscope {

struct ClientConfig {
  // The defaults; the service URLs are built from the installation's market-data host.
  ClientConfig();

  std::string server_url;
  std::string quic_url;
  std::string transport = "quic";
  std::string tunnel_quic_url;
  std::string log_level = "info";
  std::string log_file = "/tmp/depthscope-tui.log";
  std::optional<std::string> ibkr_host;
  std::optional<std::uint16_t> ibkr_port;
  std::int32_t ibkr_client_id = 1100;
  std::uint32_t depth_rows = 10;

  // The configured gateway host unchanged (an empty one included), or "127.0.0.1" when none is set.
  std::string_view ibkr_host_or_default() const;
};

}  // namespace orvane::depthscope
