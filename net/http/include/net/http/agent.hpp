#pragma once
// A blocking HTTP/1.1 client on libcurl. One Agent per broker connection; any number of threads may
// send through it at once. Each call runs on a libcurl handle of its own, so no call sees another's
// method, body or headers; the calls share a DNS cache and TLS session caches.
//
// Every call goes on a kept-alive connection of the agent's pool when there is one, or opens one (whose TLS
// handshake resumes an earlier call's session). Just before a request is written, its kept connection is looked
// at: one that the server has closed while it was idle, or that has been idle for most of the keep-alive
// time-out the server named, takes nothing, and the request goes on another. A GET (or a request that says it
// changes nothing) may be sent again when its connection dies under it. A POST, PUT or DELETE goes out once:
// when its connection dies before a byte of the answer, the server may have read it, and the call fails with
// Kind::Lost rather than send it a second time. Redirects are followed for every method.
//
// TLS always verifies the peer and its host name. The trust anchors are the system's, unless
// SSL_CERT_FILE / SSL_CERT_DIR name others (read when the agent is built). libcurl's cookie engine is
// off: callers keep their own jar and send it as a Cookie header.
//
//   http::Agent agent({.timeout = 30s, .user_agent = "Mozilla/5.0 ..."});
//   auto answer = agent.send({http::Method::Get, base_url + "/api/users/settings", headers, ""});
//   if (!answer) log(answer.error().message);              // no answer at all
//   else if (answer->status >= 400) ...                    // an answer that is an error
#include <chrono>
#include <memory>
#include <string>

#include "net/http/message.hpp"
#include "runtime/result.hpp"

namespace orvane::net::http {

struct AgentOptions {
  std::chrono::milliseconds timeout{30'000};          // the whole request, redirects included
  std::chrono::milliseconds connect_timeout{30'000};  // name lookup, TCP and TLS set-up
  long max_redirects = 5;                             // followed in a row; one more is an error
  std::string user_agent;                             // empty: no User-Agent header
};

// A request that produced no answer: name lookup, connection, TLS, time limit, a connection lost before
// the answer began (Lost), a broken answer, a redirect that is refused (too many, not http(s), or from
// https down to http), or a request that was never sent because its URL holds a control character or a
// header name or value holds CR, LF or NUL (Refused).
struct TransportError {
  enum class Kind { Connect, Tls, Timeout, Lost, Redirect, Refused, Other };
  Kind kind = Kind::Other;
  std::string message;  // libcurl's own description, with its detail; for Lost always the one text of that kind
};

class Agent {
 public:
  explicit Agent(AgentOptions options = {});
  ~Agent();
  Agent(Agent&&) noexcept;
  Agent& operator=(Agent&&) noexcept;

  // Blocks until the answer is complete or the time limit. Throws nothing. A URL holding a control
  // character, or a header that could split into lines of its own on the wire (CR, LF or NUL in its name
  // or value), is not sent at all: the request fails with Kind::Refused, whose message tells which
  // character or names the header, but never shows the URL or the value.
  runtime::Result<Answer, TransportError> send(const Request& request) const;

  const AgentOptions& options() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace orvane::net::http
