/*
 * Splits a ws or wss URL into what a connection needs: whether to use TLS, the authority as
 * written, the request target, and the host and port. The work runs in one pass and returns at the
 * first problem. The control-character check comes first because the later errors quote the URL.
 */
#include "net/websocket/url.hpp"

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <cctype>

#include "net/request_text/request_text.hpp"

namespace orvane::net::websocket {

using runtime::Result;
using runtime::unexpected;

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  // The unsigned char parameter matters: std::tolower is undefined for negative values, which a
  // plain char can hold for bytes above 0x7f.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

Error bad(std::string_view url, std::string_view why) {
  return Error{"invalid websocket URL \"" + std::string(url) + "\": " + std::string(why)};
}

}  // namespace

Result<Endpoint, Error> parse_url(std::string_view url) {
  // Path and query go into the request line as written, the host into the Host header: a line break would
  // start a header of its own. The URL is not quoted here, for the same reason, and it may carry a key.
  if (auto found = net::url_control_character(url)) {
    return unexpected(Error{"invalid websocket URL: it holds " + *found});
  }
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return unexpected(bad(url, "no scheme"));
  const std::string scheme = lower(url.substr(0, scheme_end));
  Endpoint ep;
  if (scheme == "wss") {
    ep.tls = true;
  } else if (scheme != "ws") {
    return unexpected(bad(url, "the scheme must be ws or wss"));
  }
  std::string_view rest = url.substr(scheme_end + 3);
  const auto authority_end = rest.find_first_of("/?#");
  ep.authority = std::string(rest.substr(0, authority_end));
  std::string_view tail = authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
  if (const auto hash = tail.find('#'); hash != std::string_view::npos) tail = tail.substr(0, hash);
  ep.target = tail.empty() || tail.front() != '/' ? "/" + std::string(tail) : std::string(tail);

  std::string_view authority = ep.authority;
  if (authority.find('@') != std::string_view::npos) return unexpected(bad(url, "user information is not supported"));
  std::string_view port;
  // Brackets keep the colons of an IPv6 address apart from the port's: "[::1]:8080" gives host
  // "::1" and port "8080".
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return unexpected(bad(url, "unclosed IPv6 literal"));
    ep.host = std::string(authority.substr(1, close - 1));
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return unexpected(bad(url, "junk after the IPv6 literal"));
      port = after.substr(1);
    }
  } else {
    const auto colon = authority.rfind(':');
    ep.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (ep.host.empty()) return unexpected(bad(url, "no host"));
  if (port.empty()) {
    ep.port = ep.tls ? "443" : "80";
  } else {
    // The length and digit checks come first, so std::stoul can neither throw nor overflow.
    // "70000" passes both and fails the range check.
    if (port.size() > 5 || !std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c); }) ||
        std::stoul(std::string(port)) == 0 || std::stoul(std::string(port)) > 65535) {
      return unexpected(bad(url, "bad port"));
    }
    ep.port = std::string(port);
  }
  // The error_code overload does not throw; a failed parse just means the host is a name.
  boost::system::error_code ec;
  (void)boost::asio::ip::make_address(ep.host, ec);
  ep.host_is_ip = !ec;
  return ep;
}

}  // namespace orvane::net::websocket
