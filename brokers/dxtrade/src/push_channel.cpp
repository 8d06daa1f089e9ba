/*
 * Opens the push channel's websocket and collects the first snapshot from what the server sends at
 * once. connect_websocket builds the URL and headers, connects, then runs read_burst twice on the
 * same socket: first until an account list arrives, then for a settling time that takes in what
 * follows. Both passes apply their messages to the one snapshot in the PushConnection, which goes
 * back to the caller together with the open socket and the tracking id.
 */
#include "dxtrade/push_channel.hpp"

#include <chrono>
#include <variant>

#include <fmt/format.h>

#include "dxtrade/dx_message.hpp"
#include "dxtrade/ws_frame.hpp"
#include "net/websocket/url.hpp"

namespace orvane::dxtrade {

namespace {

namespace ws = net::websocket;
using Clock = std::chrono::steady_clock;

// The search resumes after the inserted text, so a replacement is never itself searched. `from`
// must not be empty, or the loop would not end.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

std::string authority_of(std::string_view base_url) {
  const auto scheme = base_url.find("://");
  const std::string_view rest = scheme == std::string_view::npos ? base_url : base_url.substr(scheme + 3);
  return std::string(rest.substr(0, rest.find('/')));
}

enum class Phase { AccountsWait, Settling };

// Reads until the deadline (tested before each read) or the connection's end. Answers true when an account
// list arrived, which ends the account wait once the whole frame is applied.
bool read_burst(ws::BlockingSocket& socket, PushConnection& out, Phase phase, Clock::time_point deadline,
                std::chrono::milliseconds read_limit) {
  // A read begun just before the deadline may still run for its full read_limit, so the burst can
  // end that much late.
  while (Clock::now() <= deadline) {
    auto r = socket.read(read_limit);
    if (auto* m = std::get_if<ws::Message>(&r)) {
      if (m->kind != ws::FrameKind::Text) continue;
      WsFrame frame = parse_ws_frame(m->data);
      // During the account wait a later tracking id replaces an earlier one; while settling, an id
      // is taken only if none has come yet.
      if (frame.tracking_id && (phase == Phase::AccountsWait || out.tracking_id.empty())) {
        out.tracking_id = std::move(*frame.tracking_id);
      }
      bool accounts = false;
      for (auto& message : frame.messages) {
        // The type is tested before the message is moved into the snapshot.
        accounts = accounts || message.is<DxMessage::Accounts>();
        apply_ws_message(out.snapshot, std::move(message));
      }
      if (accounts && phase == Phase::AccountsWait) return true;
    } else if (!std::holds_alternative<ws::TimedOut>(r)) {
      return false;  // Closed or Error: the burst is over
    }
  }
  return false;
}

}  // namespace

std::string push_channel_url(std::string_view base_url) {
  std::string converted = replace_all(replace_all(std::string(base_url), "https://", "wss://"), "http://", "ws://");
  return fmt::format(
      "{}/client/connector?X-Atmosphere-tracking-id={}&X-Atmosphere-Framework=2.3.2-javascript"
      "&X-Atmosphere-Transport=websocket&X-Atmosphere-TrackMessageSize=true"
      "&Content-Type=text%2Fx-gwt-rpc%3B+charset%3DUTF-8&X-atmo-protocol=true&sessionState=dx-new&guest-mode=false",
      converted, "0");
}

std::vector<ws::Header> push_channel_headers(std::string_view base_url, std::string_view cookie) {
  // Host carries the authority alone, while Origin keeps the base URL with its http or https
  // scheme, not the ws form used to connect.
  return {{"Host", authority_of(base_url)}, {"Cookie", std::string(cookie)}, {"Origin", std::string(base_url)}};
}

runtime::Result<PushConnection, core::CoreError> connect_websocket(std::string_view base_url, std::string_view cookie,
                                                                   const DxTradeTimings& timings) {
  const std::string url = push_channel_url(base_url);
  if (auto endpoint = ws::parse_url(url); !endpoint) {
    return runtime::unexpected(core::CoreError::websocket("Failed to build WS request: " + endpoint.error().message));
  }
  auto socket = ws::BlockingSocket::connect({.url = url, .headers = push_channel_headers(base_url, cookie)});
  if (!socket) return runtime::unexpected(core::CoreError::websocket(socket.error().message));

  // The socket moves into `out` before any reading, so both passes work on the object that is
  // returned.
  PushConnection out{core::AppState{}, std::string{}, std::move(*socket)};
  // The account list opens the burst; whatever the server sends right after it (orders, positions, settings,
  // locates) belongs to the first snapshot too.
  const bool accounts =
      read_burst(out.socket, out, Phase::AccountsWait, Clock::now() + timings.accounts_wait, timings.burst_read);
  // If the wait runs out without an account list, settling is skipped and the connection is still
  // returned.
  if (accounts) read_burst(out.socket, out, Phase::Settling, Clock::now() + timings.settle, timings.burst_read);
  out.snapshot.connected = true;
  out.snapshot.status = "Connected";
  return out;
}

}  // namespace orvane::dxtrade
