#pragma once
// The test CA for the whole suite, named by SSL_CERT_FILE for each test.
#include <gtest/gtest.h>

#include <ostream>

#include "net/websocket/message.hpp"

#include "testkit/trusted_test_ca.hpp"

namespace orvane::net::websocket {

// Readable failures: what a read gave instead of what was expected.
inline std::ostream& operator<<(std::ostream& os, const Message& m) {
  return os << (m.kind == FrameKind::Text ? "text " : "binary ") << m.data.size() << " bytes: "
            << m.data.substr(0, 64);
}
inline std::ostream& operator<<(std::ostream& os, const Closed& c) {
  return os << "Closed(" << (c.code ? std::to_string(*c.code) : "no code") << ", " << c.reason << ")";
}
inline std::ostream& operator<<(std::ostream& os, const Error& e) { return os << "Error(" << e.message << ")"; }
inline std::ostream& operator<<(std::ostream& os, const TimedOut&) { return os << "TimedOut"; }
inline std::ostream& operator<<(std::ostream& os, const ReadResult& r) {
  std::visit([&](const auto& v) { os << v; }, r);
  return os;
}

using TestCaEnv = testkit::TrustedTestCa;

}  // namespace orvane::net::websocket
