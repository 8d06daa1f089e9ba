#pragma once
// A connected DXtrade broker made without the connect sequence, for the tests of its REST operations: the fields
// connect would have settled (CSRF token, tracking id, a session cookie, the current account) point at the fake
// server, so each test sees exactly the requests its operation makes.
#include <memory>
#include <optional>
#include <string>

#include "dxtrade/dxtrade_broker.hpp"
#include "session_fixture.hpp"

namespace orvane::dxtrade::testing {

inline constexpr const char* kRestTracking = "8d2f6a1e-3b4c-4d5e-8f90-a1b2c3d4e5f6";

class DxRestTest : public DxSessionTest {
 protected:
  std::shared_ptr<DxTradeBroker> make_broker(std::optional<std::string> account, const std::string& base_url) {
    jar = std::make_shared<CookieJar>();
    jar->cookies = {{"DXTSESSION", "login-0"}};
    current = std::make_shared<CurrentAccount>();
    // As connect leaves it: on a paper account, or on none, which only allow_live lets through.
    const bool allow_live = !account;
    current->paper_money = account ? std::optional<bool>(true) : std::nullopt;
    current->allow_live = allow_live;
    if (account) current->listed = {{*account, true}};
    current->id = std::move(account);
    return std::make_shared<DxTradeBroker>(DxTradeBroker::Parts{
        .base_url = base_url,
        .csrf_token = "csrf-0",
        .tracking_id = kRestTracking,
        .default_stock_route = std::nullopt,
        .agent = make_agent(fast_timings().request_timeout),
        .cookie_jar = jar,
        .current_account = current,
        .allow_live = allow_live,
    });
  }
  std::shared_ptr<DxTradeBroker> make_broker(std::optional<std::string> account = "D1") {
    return make_broker(std::move(account), server.base_url());
  }

  CookieMap cookies() {
    std::lock_guard lock(jar->mutex);
    return jar->cookies;
  }
  std::optional<std::string> cell() {
    std::lock_guard lock(current->mutex);
    return current->id;
  }

  // The one request that went to `path`.
  kit::RecordedRequest only_request_to(std::string_view path) {
    const auto sent = server.requests_to(path);
    EXPECT_EQ(sent.size(), 1u) << path;
    return sent.empty() ? kit::RecordedRequest{} : sent.front();
  }

  // A base URL where nothing listens: a fake server's, once it has stopped.
  static std::string refusing_base_url() {
    FakeDxTradeServer gone;
    const auto url = gone.base_url();
    gone.stop();
    return url;
  }

  std::shared_ptr<CookieJar> jar;
  std::shared_ptr<CurrentAccount> current;
};

// The REST header set as the server's web client sends it, with this fixture's values.
inline std::vector<std::string> rest_header_names() {
  return {"Content-Type",
          "Accept",
          "Accept-Language",
          "Accept-Encoding",
          "X-Requested-With",
          "X-CSRF-Token",
          "X-Atmosphere-tracking-id",
          "Sec-CH-UA",
          "Sec-CH-UA-Mobile",
          "Sec-CH-UA-Platform",
          "Sec-Fetch-Dest",
          "Sec-Fetch-Mode",
          "Sec-Fetch-Site",
          "Origin",
          "Referer",
          "Cookie"};
}

}  // namespace orvane::dxtrade::testing
