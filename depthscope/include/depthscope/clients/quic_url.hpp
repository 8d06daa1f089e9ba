#pragma once
// "quic://" host ":" port, as the QUIC clients take it: a literal socket address is used as it stands
// (its IP text is the TLS server name), a host name goes to the system resolver and names the server.
#include <boost/asio/ip/udp.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/result.hpp"
#include "runtime/task.hpp"

namespace orvane::depthscope {

struct QuicTarget {
  std::optional<boost::asio::ip::udp::endpoint> address;  // set for a literal address
  std::string host;                                       // the host text, or the literal's IP text
  std::uint16_t port = 0;
  std::string server_name;  // what the certificate must name
};

runtime::Result<QuicTarget, std::string> parse_quic_url(std::string_view url);
// The literal address, or the first address the resolver returns for host and port.
runtime::Task<runtime::Result<boost::asio::ip::udp::endpoint, std::string>> resolve_quic_target(
    const QuicTarget& target);
// "127.0.0.1:4433", "[::1]:4433".
std::string address_text(const boost::asio::ip::udp::endpoint& endpoint);

}  // namespace orvane::depthscope
