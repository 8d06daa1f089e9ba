#pragma once
// The test CA for the whole suite, named by SSL_CERT_FILE for each test.
#include <gtest/gtest.h>

#include <memory>
#include <ostream>

#include "net/websocket/message.hpp"

#include "testkit/kit/server_tls.hpp"
#include "testkit/scoped_env.hpp"
#include "testkit/test_ca.hpp"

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

class TestCaEnv : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ca_ = std::make_unique<testkit::TestCa>(testkit::TestCa::generate().value()); }
  static void TearDownTestSuite() { ca_.reset(); }
  void SetUp() override {
    env_.set("SSL_CERT_FILE", ca_->ca_cert_path().string());
    env_.unset("SSL_CERT_DIR");
  }
  static testkit::kit::ServerTls tls() { return testkit::kit::ServerTls::from(ca_->server()); }

  static inline std::unique_ptr<testkit::TestCa> ca_;
  testkit::ScopedEnv env_;
};

}  // namespace orvane::net::websocket
