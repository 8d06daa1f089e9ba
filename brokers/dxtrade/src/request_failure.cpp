/*
 * A transport error keeps its own message; an answer of status 503 reads "HTTP 503 from" and its
 * URL.
 */
#include "request_failure.hpp"

#include <fmt/format.h>

namespace orvane::dxtrade {

std::string failure_description(const net::http::TransportError& error) {
  return error.message;
}

std::string failure_description(const net::http::Answer& answer) {
  return fmt::format("HTTP {} from {}", answer.status, answer.url);
}

}  // namespace orvane::dxtrade
