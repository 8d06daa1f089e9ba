#pragma once
// How a REST call that did not succeed is named in log lines and in the error texts built around them: the HTTP
// client's own text when no answer came, "HTTP {status} from {url}" for an answer of 400 or more. The body of an
// error answer is not part of it; the calls that show it do so in a line of their own.
#include <string>

#include "net/http/agent.hpp"
#include "net/http/message.hpp"

namespace orvane::dxtrade {

std::string failure_description(const net::http::TransportError& error);
std::string failure_description(const net::http::Answer& answer);

inline bool is_success(const net::http::Answer& answer) {
  return answer.status < 400;
}

}  // namespace orvane::dxtrade
