#pragma once
// What a fake server saw of one HTTP request, and the answer a test scripts for it.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "testkit/kit/content_encoding.hpp"

namespace orvane::testkit::kit {

struct Header {
  std::string name;
  std::string value;
  bool operator==(const Header&) const = default;
};

// A request as it arrived: nothing is normalised, so a test compares against the wire.
struct RecordedRequest {
  std::string method;
  std::string target;   // as on the request line: path and query
  std::string version;  // "HTTP/1.1"
  std::vector<Header> headers;  // received order, names as spelled, values without the blanks around them
  std::string body;             // the raw bytes (a chunked body joined)
  std::string head;             // every byte from the request line to the blank line
  std::vector<std::pair<std::string, std::string>> cookies;  // of the Cookie header(s), in order
  // How many requests this request's connection carried before it: 0 on a fresh connection, more on a kept one.
  std::size_t earlier_on_connection = 0;

  // The first header of that name, compared without case.
  std::optional<std::string> header(std::string_view name) const;
  std::size_t count(std::string_view name) const;
  std::vector<std::string> header_names() const;
};

// How a server ends a kept-alive connection whose keep-alive time-out ran out: TLS close_notify and then FIN
// (web servers over TLS), a bare FIN (no close_notify; plain TCP always), or a TCP reset.
enum class IdleEnd { CloseNotifyAndFin, Fin, Reset };

struct Reply {
  enum class Action {
    Answer,  // write the answer (after `delay`)
    Reset,   // end the connection with a TCP reset instead (after `delay`)
    Close,   // end the connection in an orderly way without a byte of answer (after `delay`)
    Hang,    // never answer; the connection stays open until the server stops
  };

  int status = 200;
  std::vector<Header> headers;  // written in this order, Set-Cookie as often as listed
  std::string body;             // before encoding
  ContentEncoding encoding = ContentEncoding::Identity;  // also adds Content-Encoding
  std::chrono::milliseconds delay{0};
  Action action = Action::Answer;
  std::optional<std::string> raw;  // when set, these bytes are written instead of a built answer

  static Reply text(int status, std::string body) {
    Reply r;
    r.status = status;
    r.body = std::move(body);
    return r;
  }
  static Reply redirect(int status, std::string location) {
    Reply r;
    r.status = status;
    r.headers.push_back({"Location", std::move(location)});
    return r;
  }
  static Reply hang() {
    Reply r;
    r.action = Action::Hang;
    return r;
  }
  static Reply reset() {
    Reply r;
    r.action = Action::Reset;
    return r;
  }
  static Reply close() {
    Reply r;
    r.action = Action::Close;
    return r;
  }
  Reply& header(std::string name, std::string value) {
    headers.push_back({std::move(name), std::move(value)});
    return *this;
  }
  Reply& set_cookie(std::string value) { return header("Set-Cookie", std::move(value)); }
  Reply& encoded(ContentEncoding e) {
    encoding = e;
    return *this;
  }
  Reply& after(std::chrono::milliseconds d) {
    delay = d;
    return *this;
  }
};

}  // namespace orvane::testkit::kit
