#include "depthscope/clients/quic_url.hpp"

#include <fmt/format.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/request_text/request_text.hpp"

namespace orvane::depthscope {
namespace {

namespace ip = boost::asio::ip;
using runtime::unexpected;

// A port as an unsigned 16-bit decimal number, with the number parser's own wording for what is wrong.
runtime::Result<std::uint16_t, std::string> parse_port(std::string_view text) {
  if (text.empty()) return unexpected(std::string("cannot parse integer from empty string"));
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return unexpected(std::string("invalid digit found in string"));
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Checked after each digit, so the value never exceeds 655359 before it is refused and the
    // 32-bit sum cannot wrap, however long the text. Leading zeros pass: "00443" gives 443.
    if (value > 65535) return unexpected(std::string("number too large to fit in target type"));
  }
  return static_cast<std::uint16_t>(value);
}

// "a.b.c.d:port" or "[v6]:port", nothing looser (no host names, no missing port).
std::optional<ip::udp::endpoint> literal_socket_address(std::string_view rest) {
  std::string_view addr;
  std::string_view port;
  if (!rest.empty() && rest.front() == '[') {
    // For "[::1]:443" the match is at 4, so the address is "::1" and the port text starts at 6.
    const auto close = rest.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    addr = rest.substr(1, close - 1);
    port = rest.substr(close + 2);
    boost::system::error_code ec;
    const auto a = ip::make_address_v6(std::string(addr), ec);
    auto p = parse_port(port);
    if (ec || !p) return std::nullopt;
    return ip::udp::endpoint(a, *p);
  }
  const auto colon = rest.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  boost::system::error_code ec;
  const auto a = ip::make_address_v4(std::string(rest.substr(0, colon)), ec);
  auto p = parse_port(rest.substr(colon + 1));
  if (ec || !p) return std::nullopt;
  return ip::udp::endpoint(a, *p);
}

}  // namespace

runtime::Result<QuicTarget, std::string> parse_quic_url(std::string_view url) {
  constexpr std::string_view scheme = "quic://";
  // The errors below quote parts of the URL, and their log lines would carry a line break in it as a line of
  // its own.
  if (auto found = net::url_control_character(url)) return unexpected("QUIC URL holds " + *found);
  if (!url.starts_with(scheme)) return unexpected(std::string("QUIC URL must start with quic://"));
  const std::string_view rest = url.substr(scheme.size());
  if (auto literal = literal_socket_address(rest)) {
    QuicTarget t;
    t.address = literal;
    // Rebuilt from the parsed address, so an IPv6 host carries no brackets here.
    t.host = literal->address().to_string();
    t.port = literal->port();
    t.server_name = t.host;
    return t;
  }
  const auto colon = rest.rfind(':');
  if (colon == std::string_view::npos) return unexpected(fmt::format("QUIC URL must include port: {}", rest));
  // Everything after the last colon counts as port, so a trailing path such as "443/x" is refused
  // as an invalid digit.
  const std::string_view port_text = rest.substr(colon + 1);
  auto port = parse_port(port_text);
  if (!port) return unexpected(fmt::format("Invalid port '{}': {}", port_text, port.error()));
  QuicTarget t;
  t.host = std::string(rest.substr(0, colon));
  t.port = *port;
  t.server_name = t.host;
  return t;
}

// The target is held by reference across the lookup, so the caller keeps it alive until the task
// ends.
runtime::Task<runtime::Result<ip::udp::endpoint, std::string>> resolve_quic_target(const QuicTarget& target) {
  if (target.address) co_return *target.address;
  ip::udp::resolver resolver(co_await boost::asio::this_coro::executor);
  boost::system::error_code ec;
  // The port is passed as a number, with no service name lookup, and a failed lookup lands in ec
  // instead of throwing.
  auto results =
      co_await resolver.async_resolve(target.host, std::to_string(target.port), ip::udp::resolver::numeric_service,
                                      boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  if (ec) co_return unexpected(fmt::format("DNS resolution failed for '{}': {}", target.host, ec.message()));
  if (results.empty()) co_return unexpected(fmt::format("No addresses found for '{}'", target.host));
  // Only the first address is used; later ones are not tried if connecting to it fails.
  co_return results.begin()->endpoint();
}

std::string address_text(const ip::udp::endpoint& endpoint) {
  const auto a = endpoint.address();
  // Brackets keep the port apart from the colons of an IPv6 address, as in "[::1]:443".
  return a.is_v6() ? fmt::format("[{}]:{}", a.to_string(), endpoint.port())
                   : fmt::format("{}:{}", a.to_string(), endpoint.port());
}

}  // namespace orvane::depthscope
