// The one entry of the DXtrade client, written in the order the server's web client talks: login page, login,
// push channel, account switch, guard, default route.
#include <chrono>
#include <thread>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/config/credentials.hpp"
#include "core/state/debug_log.hpp"
#include "core/state/debug_text.hpp"
#include "dxtrade/dxtrade_broker.hpp"
#include "dxtrade/push_channel.hpp"
#include "dxtrade/ws_frame.hpp"
#include "net/request_text/request_text.hpp"
#include "platform/credentials/credential_store.hpp"

namespace orvane::dxtrade {

namespace {

namespace ws = net::websocket;
using Clock = std::chrono::steady_clock;
using runtime::unexpected;

std::string debug_option(const std::optional<std::string>& v) {
  return v ? fmt::format("Some({})", core::debug_quoted(*v)) : "None";
}

std::string strip_trailing_slashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

runtime::Result<core::BrokerLogin, core::CoreError> login_of(const core::BrokerConfig& broker,
                                                             const ConnectServices& services) {
  // Both or neither: a lone override field falls back to the store for both values.
  if (broker.override_username && broker.override_password) {
    return core::BrokerLogin{*broker.override_username, *broker.override_password};
  }
  return core::load_credentials(services.credentials ? *services.credentials : platform::system_credential_store());
}

// Login page and login request; answers the CSRF token. The jar collects the cookies of both answers.
runtime::Result<std::string, core::CoreError> log_in(const net::http::Agent& agent, const std::string& base_url,
                                                     const core::BrokerLogin& login, CookieMap& jar) {
  auto page = send_checked(agent, {net::http::Method::Get, base_url,
                                   header_set(HeaderSet::LoginPage, {.base_url = base_url}), ""});
  if (!page) return unexpected(page.error());
  merge_set_cookies(jar, page->headers);
  std::string csrf_token = scrape_csrf_token(page->body);
  // The token goes out as a header of every later request; one that would split into lines there is refused
  // by the HTTP layer anyway, so the login stops here with the reason rather than at the first order.
  if (!net::http::fits_one_header_line(csrf_token)) {
    return unexpected(core::CoreError::login("the login page's CSRF token holds a line break or NUL character"));
  }

  const std::string cookie = cookie_header(jar);
  const nlohmann::json body = {{"password", login.password}, {"username", login.username}};
  auto answer = send_checked(agent, {net::http::Method::Post, base_url + "/api/auth/login",
                                     header_set(HeaderSet::LoginRequest, {.base_url = base_url, .cookie = cookie}),
                                     body.dump()});
  if (!answer) return unexpected(answer.error());
  merge_set_cookies(jar, answer->headers);
  if (auto refused = read_login_answer(answer->body); !refused) return unexpected(std::move(refused).error());
  return csrf_token;
}

// What the server pushes while it carries out a switch (the new account's lists) goes into the snapshot.
void drain(ws::BlockingSocket& socket, core::AppState& snapshot, const DxTradeTimings& timings) {
  const auto began = Clock::now();
  while (Clock::now() - began < timings.drain) {
    auto r = socket.read(timings.drain_read);
    if (auto* m = std::get_if<ws::Message>(&r)) {
      if (m->kind != ws::FrameKind::Text) continue;
      for (auto& message : parse_ws_frame(m->data).messages) apply_ws_message(snapshot, std::move(message));
    } else if (!std::holds_alternative<ws::TimedOut>(r)) {
      return;
    }
  }
}

void log_locates(std::string_view when, const core::AppState& s) {
  core::write_stderr_line(fmt::format("[connect] {} short locate: {} destinations, {} requests", when,
                                      s.short_locate_destinations.size(), s.short_locate_requests.size()));
}

// The connect's account after the switch: the target, unless the server refused it. After a refusal the
// server stays on its own current account, so that one (which the guard checks) becomes the connection's, and
// no order goes to an account that neither the server nor the guard accepted.
struct SwitchOutcome {
  std::optional<std::string> account;
};

runtime::Result<SwitchOutcome, core::CoreError> switch_to(const std::string& target, const net::http::Agent& agent,
                                                          const std::string& base_url, const std::string& csrf_token,
                                                          CookieMap& jar, PushConnection& push,
                                                          const DxTradeTimings& timings) {
  const auto current = push.snapshot.current_account_id();
  const bool needs_new_ws = !current || *current != target;
  core::write_stderr_line(fmt::format("[connect] Account switch: target={}, current={}, needs_new_ws={}", target,
                                      debug_option(current), needs_new_ws));
  log_locates("Pre-drain", push.snapshot);
  auto answer = post_account_switch(agent, base_url, csrf_token, target, jar);
  if (!answer) return unexpected(answer.error());

  std::this_thread::sleep_for(timings.switch_wait);
  drain(push.socket, push.snapshot, timings);
  log_locates("Post-drain", push.snapshot);

  if (needs_new_ws) {
    auto destinations = push.snapshot.short_locate_destinations;
    auto requests = push.snapshot.short_locate_requests;
    core::write_stderr_line(fmt::format("[connect] Saved {} destinations and {} locates before new WS",
                                        destinations.size(), requests.size()));
    (void)push.socket.close();
    auto fresh = connect_websocket(base_url, cookie_header(jar), timings);
    if (!fresh) return unexpected(fresh.error());
    push = std::move(*fresh);
    core::write_stderr_line(fmt::format("[connect] New WS handshake: {} destinations, {} requests",
                                        push.snapshot.short_locate_destinations.size(),
                                        push.snapshot.short_locate_requests.size()));
    // The server does not always repeat its locate lists on the second socket; a list it did send wins.
    if (push.snapshot.short_locate_destinations.empty() && !destinations.empty()) {
      core::debug_log(fmt::format("[connect] Merging {} saved short locate destinations from pre-switch WS",
                                  destinations.size()));
      push.snapshot.short_locate_destinations = std::move(destinations);
    }
    if (push.snapshot.short_locate_requests.empty() && !requests.empty()) {
      core::debug_log(
          fmt::format("[connect] Merging {} saved short locate requests from pre-switch WS", requests.size()));
      push.snapshot.short_locate_requests = std::move(requests);
    }
  }
  log_locates("Final", push.snapshot);

  if (!answer->refused()) return SwitchOutcome{target};
  auto staying = push.snapshot.current_account_id();
  core::write_stderr_line(fmt::format("[connect] Account switch to {} refused (HTTP {}); staying on {}", target,
                                      answer->status, debug_option(staying)));
  return SwitchOutcome{std::move(staying)};
}

runtime::Result<void, core::CoreError> live_account_guard(const core::AppState& snapshot) {
  if (!snapshot.current_account) return unexpected(core::CoreError(core::CoreError::LiveAccountGuard{"unknown", {}}));
  if (snapshot.current_account->paperMoney != true) {
    return unexpected(core::CoreError(
        core::CoreError::LiveAccountGuard{snapshot.current_account->id, snapshot.current_account->paperMoney}));
  }
  return {};
}

std::optional<std::string> stock_route_of(const core::AppState& snapshot, const std::string& account_id) {
  const auto routes = snapshot.default_routes.find(account_id);
  if (routes == snapshot.default_routes.end()) return std::nullopt;
  const auto stock = routes->second.find("STOCK");
  if (stock == routes->second.end()) return std::nullopt;
  return stock->second;
}

// Order entry needs a stock route in the user settings; a login that never chose one gets the server's default
// (or SMART) written for it, on the socket if it can, else over REST.
std::optional<std::string> settle_default_stock_route(const std::optional<std::string>& target, PushConnection& push,
                                                      const net::http::Agent& agent, const std::string& base_url,
                                                      const std::string& csrf_token, CookieMap& jar,
                                                      const DxTradeTimings& timings) {
  const auto current = push.snapshot.current_account_id();
  std::optional<std::string> route = current ? stock_route_of(push.snapshot, *current) : std::nullopt;
  const bool user_has_stock_route = push.snapshot.has_default_order_route();
  core::debug_log(fmt::format("[connect] default_stock_route={} user_has_stock_route={}", debug_option(route),
                              user_has_stock_route));
  if (user_has_stock_route || !target) return route;

  const std::string chosen = stock_route_of(push.snapshot, *target).value_or("SMART");
  const std::string key = fmt::format("DEFAULT_ORDER_ROUTE_{} STOCK", *target);
  core::debug_log(fmt::format("[connect] USER_SETTINGS missing STOCK route — setting {}={}", key, chosen));
  const nlohmann::json settings = {{key, chosen}};
  const nlohmann::json message = {{"body", {{"settings", settings}}}, {"type", "SAVE_USER_SETTINGS"}};
  const std::string text = message.dump();
  core::debug_log(fmt::format("[ws] Writing user settings: {}", text));
  if (auto sent = push.socket.send_text(text); sent) {
    core::debug_log("[connect] Sent SAVE_USER_SETTINGS via WS for STOCK route");
    std::this_thread::sleep_for(timings.settings_wait);
  } else {
    core::debug_log(fmt::format("[connect] WS settings write failed: {} — trying REST fallback",
                                core::CoreError::websocket(sent.error().message).to_string()));
    const nlohmann::json body = {{"settings", settings}};
    auto answer = send_checked(
        agent, {net::http::Method::Put, base_url + "/api/users/settings",
                header_set(HeaderSet::SettingsFallback,
                           {.base_url = base_url, .csrf_token = csrf_token, .cookie = cookie_header(jar)}),
                body.dump()});
    if (answer) {
      core::debug_log(fmt::format("[connect] userSettings REST response: {:.200}", answer->body));
    } else {
      const auto& http = std::get<core::CoreError::Http>(answer.error().value);
      core::write_stderr_line(fmt::format("[connect] WARNING: Could not set default stock route via REST: {}", http.message));
    }
  }
  return route ? route : std::optional<std::string>(chosen);
}

}  // namespace

core::BrokerResult<core::BrokerConnection> DxTradeBroker::connect(const core::BrokerConfig& broker,
                                                                  const core::AccountConfig& account,
                                                                  const ConnectServices& services) {
  const DxTradeTimings& timings = services.timings;
  net::http::Agent agent = make_agent(timings.request_timeout);
  const std::string base_url = strip_trailing_slashes(broker.base_url);
  // Every call and the push channel's handshake start from the base URL; the HTTP layer would refuse each of
  // them, but the trader needs to hear which setting to mend, before the login is even looked up.
  if (auto found = net::url_control_character(base_url)) {
    return unexpected(
        core::CoreError::config("the DXtrade base URL (broker.base_url) holds " + *found + "; nothing was sent"));
  }
  auto login = login_of(broker, services);
  if (!login) return unexpected(login.error());

  CookieMap jar;
  auto csrf_token = log_in(agent, base_url, *login, jar);
  if (!csrf_token) return unexpected(csrf_token.error());

  auto push = connect_websocket(base_url, cookie_header(jar), timings);
  if (!push) return unexpected(push.error());

  const std::optional<std::string> target = account.id ? account.id : push->snapshot.current_account_id();
  std::optional<std::string> connection_account = target;
  if (target) {
    auto switched = switch_to(*target, agent, base_url, *csrf_token, jar, *push, timings);
    if (!switched) return unexpected(switched.error());
    connection_account = std::move(switched->account);
  }

  if (!account.allow_live) {
    if (auto guard = live_account_guard(push->snapshot); !guard) return unexpected(guard.error());
  }

  auto default_stock_route =
      settle_default_stock_route(connection_account, *push, agent, base_url, *csrf_token, jar, timings);
  core::debug_log_line(fmt::format("[connect] Final cookie keys: {}", cookie_names_text(jar)));

  auto cookie_jar = std::make_shared<CookieJar>();
  cookie_jar->cookies = std::move(jar);
  auto current_account = std::make_shared<CurrentAccount>();
  current_account->id = connection_account;
  current_account->allow_live = account.allow_live;
  current_account->seed(push->snapshot);

  auto pushed_lists = std::make_shared<PushedLists>();
  pushed_lists->seed(push->snapshot);

  RefreshContext refresh{base_url, cookie_jar, *csrf_token, push->tracking_id, current_account};
  auto stream = std::make_unique<DxTradeStream>(std::move(push->socket), std::move(refresh), timings, pushed_lists);
  auto dx = std::make_shared<DxTradeBroker>(Parts{base_url, *csrf_token, push->tracking_id,
                                                  std::move(default_stock_route), std::move(agent), cookie_jar,
                                                  current_account, account.allow_live, std::move(pushed_lists),
                                                  stream->stop_flag()});
  return core::BrokerConnection{std::move(push->snapshot), std::move(dx), std::move(stream)};
}

}  // namespace orvane::dxtrade
