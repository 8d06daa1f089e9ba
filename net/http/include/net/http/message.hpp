#pragma once
// A request as the caller means it to go on the wire, and the answer as it came back.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/request_text/request_text.hpp"

namespace orvane::net::http {

enum class Method { Get, Post, Put, Delete };

struct Header {
  std::string name;
  std::string value;
  bool operator==(const Header&) const = default;
};

// False for text holding CR, LF or NUL: as a header name or value it would end its line early on the wire
// and start another one. The agent sends no request with such a header.
using net::fits_one_header_line;

struct Request {
  Method method = Method::Get;
  std::string url;
  // Sent in this order and exactly so; an empty value is sent as an empty value. The agent adds only
  // what HTTP itself needs: Host, Content-Length when a body goes out, and its User-Agent unless this
  // list names one. No Accept, Content-Type, Expect or Accept-Encoding of its own.
  std::vector<Header> headers;
  // Exact bytes. POST and PUT always send it (Content-Length: 0 when empty); GET and DELETE only
  // when it is not empty.
  std::string body;
  // A POST, PUT or DELETE is taken to change something at the server, and goes out at most once. One that only
  // asks (a check whose answer changes nothing) says so here, and may then be sent again like a GET.
  bool changes_nothing = false;
};

struct Answer {
  int status = 0;
  std::vector<Header> headers;  // of the final answer, in received order, repeats kept
  std::string body;             // decoded from gzip, deflate, br or zstd
  std::string url;              // after redirects

  // Header names compare without case.
  std::optional<std::string_view> header(std::string_view name) const;
  std::vector<std::string_view> header_values(std::string_view name) const;  // e.g. every Set-Cookie
};

}  // namespace orvane::net::http
