#pragma once
// A test suite whose clients trust one test CA alone: made once per suite, named by SSL_CERT_FILE (with
// SSL_CERT_DIR unset) for each test, so verification stays on against the suite's fake servers.
#include <gtest/gtest.h>

#include <memory>

#include "testkit/kit/server_tls.hpp"
#include "testkit/scoped_env.hpp"
#include "testkit/test_ca.hpp"

namespace orvane::testkit {

class TrustedTestCa : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ca_ = std::make_unique<TestCa>(TestCa::generate().value()); }
  static void TearDownTestSuite() { ca_.reset(); }
  void SetUp() override {
    env_.set("SSL_CERT_FILE", ca_->ca_cert_path().string());
    env_.unset("SSL_CERT_DIR");
  }
  // The CA's certificate for 127.0.0.1 and localhost.
  static kit::ServerTls tls() { return kit::ServerTls::from(ca_->server()); }

  static inline std::unique_ptr<TestCa> ca_;
  ScopedEnv env_;
};

}  // namespace orvane::testkit
