#pragma once
// A ws:// or wss:// URL taken apart for connecting.
#include <string>
#include <string_view>

#include "net/websocket/message.hpp"
#include "runtime/result.hpp"

namespace orvane::net::websocket {

struct Endpoint {
  bool tls = false;
  std::string host;       // for name lookup, SNI and the certificate check; an IPv6 literal without brackets
  std::string port;       // "80" / "443" when the URL gives none
  std::string authority;  // host and port as the URL writes them: the Host header
  std::string target;     // path and query, "/" at least; a fragment is dropped
  bool host_is_ip = false;
  bool operator==(const Endpoint&) const = default;
};

// A URL holding a control character (C0 or DEL) is refused, whichever part holds it.
runtime::Result<Endpoint, Error> parse_url(std::string_view url);

}  // namespace orvane::net::websocket
