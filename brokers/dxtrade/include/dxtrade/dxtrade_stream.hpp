#pragma once
// The DXtrade BrokerStream: the open push websocket, handed at start to one reader thread that turns pushed
// frames into broker events, sends a Tick on every quiet read, keeps the socket alive with "X" and renews
// the login cookies with a periodic settings request.
//
// The thread ends by itself: on the server's Close, on a read error, when the server has sent nothing at all
// (not even the Pong to a Ping) for the silence limit, when the server moves the session onto an account the
// live-account guard refuses, or at its first send after the receiving end was dropped (within one tick at
// most, since a quiet read sends a Tick). It ends on request when its stop flag is raised (by the broker's
// disconnect, or by the owner of its handle ending it): at the end of the read or the refresh request under
// way, so within the longer of one tick and one refresh timeout, then the closing handshake's own limit.
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/state/broker.hpp"
#include "dxtrade/auth.hpp"
#include "dxtrade/current_account.hpp"
#include "dxtrade/pushed_lists.hpp"
#include "dxtrade/timings.hpp"
#include "net/websocket/blocking_socket.hpp"
#include "runtime/unbounded_channel.hpp"

namespace orvane::dxtrade {

// What the periodic cookie refresh needs, all taken from the broker connect built.
struct RefreshContext {
  std::string base_url;
  std::shared_ptr<CookieJar> cookie_jar;
  std::string csrf_token;
  std::string tracking_id;
  // Not for the refresh: the reader moves it along with the accounts the stream reports.
  std::shared_ptr<CurrentAccount> current_account;
};

class DxTradeStream : public core::BrokerStream {
 public:
  // `pushed`, when given, records every Positions and Orders event before it is sent on.
  DxTradeStream(net::websocket::BlockingSocket socket, std::optional<RefreshContext> refresh_context,
                DxTradeTimings timings = {}, std::shared_ptr<PushedLists> pushed = nullptr);

  // Never fails; a second call answers CoreError::Config. The handle it answers stops the reader when it ends.
  core::BrokerResult<core::BrokerStreamStart> start() override;

  // The reader's stop flag, for the broker of the same connection to raise at disconnect; raised before start,
  // the reader closes the socket at its first look.
  const std::shared_ptr<std::atomic<bool>>& stop_flag() const { return stop_; }

 private:
  std::optional<net::websocket::BlockingSocket> socket_;
  std::optional<RefreshContext> refresh_context_;
  DxTradeTimings timings_;
  std::shared_ptr<PushedLists> pushed_;
  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
};

// What the stream tells the page when the server has stopped answering.
inline constexpr std::string_view kServerStoppedAnswering = "server stopped answering";

// The reader thread's body; returns when the stream has ended (and the socket is closed or dropped). A server
// that stopped answering, or a session moved onto a refused live account, is recorded in `end`.
void run_ws_reader(net::websocket::BlockingSocket socket, runtime::UnboundedSender<core::BrokerEvent> events,
                   std::optional<RefreshContext> refresh_context, const DxTradeTimings& timings,
                   std::shared_ptr<PushedLists> pushed, std::shared_ptr<core::StreamEnd> end,
                   std::shared_ptr<const std::atomic<bool>> stop);

// One refresh request: GET "/api/users/settings" with the session's headers; its Set-Cookie merged, its body unread.
void refresh_session(const RefreshContext& context, const DxTradeTimings& timings);

}  // namespace orvane::dxtrade
