#pragma once
// What the session, connect and stream tests share: the test CA named by SSL_CERT_FILE, a fake DXtrade server
// presenting its certificate, short waits, and a configuration that logs in without the credential store.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/config/broker_config.hpp"
#include "dxtrade/timings.hpp"
#include "testkit/dxtrade/fake_dxtrade_server.hpp"
#include "testkit/kit/server_tls.hpp"
#include "testkit/scoped_env.hpp"
#include "testkit/test_ca.hpp"

namespace orvane::dxtrade::testing {

using namespace std::chrono_literals;
namespace kit = testkit::kit;
using testkit::dxtrade::FakeDxTradeServer;

// Every wait short; the reads of a burst end quickly once the account list is in.
inline DxTradeTimings fast_timings() {
  DxTradeTimings t;
  t.request_timeout = 10s;
  t.accounts_wait = 5s;
  t.settle = 150ms;
  t.burst_read = 50ms;
  t.switch_wait = 10ms;
  t.drain = 150ms;
  t.drain_read = 30ms;
  t.settings_wait = 10ms;
  t.tick = 50ms;
  t.keepalive = 200ms;
  t.refresh_interval = 400ms;
  t.first_refresh = 300ms;
  t.refresh_timeout = 5s;
  return t;
}

// Header names of a request without the ones the HTTP client adds itself.
inline std::vector<std::string> sent_header_names(const kit::RecordedRequest& r) {
  std::vector<std::string> out;
  for (const auto& h : r.headers) {
    if (h.name != "Host" && h.name != "User-Agent" && h.name != "Content-Length") out.push_back(h.name);
  }
  return out;
}

class DxSessionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ca_ = std::make_unique<testkit::TestCa>(testkit::TestCa::generate().value()); }
  static void TearDownTestSuite() { ca_.reset(); }
  void SetUp() override {
    env_.set("SSL_CERT_FILE", ca_->ca_cert_path().string());
    env_.unset("SSL_CERT_DIR");
  }
  static kit::ServerTls tls() { return kit::ServerTls::from(ca_->server()); }

  core::BrokerConfig broker_config() const {
    core::BrokerConfig b;
    b.base_url = server.base_url() + "/";
    b.override_username = "trader";
    b.override_password = "pw";
    return b;
  }

  static inline std::unique_ptr<testkit::TestCa> ca_;
  testkit::ScopedEnv env_;
  FakeDxTradeServer server{tls()};
};

}  // namespace orvane::dxtrade::testing
