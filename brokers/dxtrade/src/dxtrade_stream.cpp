#include "dxtrade/dxtrade_stream.hpp"

#include <chrono>
#include <thread>
#include <variant>

#include <fmt/format.h>

#include "core/state/debug_log.hpp"
#include "dxtrade/dx_message.hpp"
#include "dxtrade/ws_frame.hpp"

namespace orvane::dxtrade {

namespace {

namespace ws = net::websocket;
using Clock = std::chrono::steady_clock;

// Sends every event of the frame in order; false once the receiver is gone, or once the server has moved the
// session onto an account the live-account guard refuses (`end` then says why). The broker's account and lists
// move before the event is sent on, so that by the time the snapshot shows an account, an order goes to it too.
bool forward_frame(std::string_view text, runtime::UnboundedSender<core::BrokerEvent>& events,
                   PushedLists* pushed, CurrentAccount* current, core::StreamEnd* end) {
  WsFrame frame = parse_ws_frame(text);
  for (auto& message : frame.messages) {
    for (auto& event : std::move(message).into_events()) {
      if (auto refused = current ? current->follow(event) : std::nullopt) {
        // The move is not passed on: nothing of that account reaches the page or the order log.
        core::write_stderr_line("[ws] " + refused->to_string() + " — stream ending");
        if (end) end->set(refused->to_string());
        return false;
      }
      if (pushed) pushed->record(event);
      if (!events.send(std::move(event))) return false;
    }
  }
  return true;
}

}  // namespace

DxTradeStream::DxTradeStream(ws::BlockingSocket socket, std::optional<RefreshContext> refresh_context,
                             DxTradeTimings timings, std::shared_ptr<PushedLists> pushed)
    : socket_(std::move(socket)),
      refresh_context_(std::move(refresh_context)),
      timings_(timings),
      pushed_(std::move(pushed)) {}

core::BrokerResult<core::BrokerStreamStart> DxTradeStream::start() {
  if (!socket_) return runtime::unexpected(core::CoreError::config("the DXtrade stream was already started"));
  auto [sender, receiver] = runtime::unbounded_channel<core::BrokerEvent>();
  auto end = std::make_shared<core::StreamEnd>();
  std::thread reader(run_ws_reader, std::move(*socket_), std::move(sender), std::move(refresh_context_), timings_,
                     std::move(pushed_), end, stop_);
  socket_.reset();
  core::StreamThread thread(std::move(reader), [stop = stop_] { stop->store(true); });
  return core::BrokerStreamStart{std::move(receiver), std::move(thread), std::move(end)};
}

void run_ws_reader(ws::BlockingSocket socket, runtime::UnboundedSender<core::BrokerEvent> events,
                   std::optional<RefreshContext> refresh_context, const DxTradeTimings& timings,
                   std::shared_ptr<PushedLists> pushed, std::shared_ptr<core::StreamEnd> end,
                   std::shared_ptr<const std::atomic<bool>> stop) {
  const auto started = Clock::now();
  auto last_keepalive = started;
  auto last_ping = started;
  CurrentAccount* const current = refresh_context ? refresh_context->current_account.get() : nullptr;
  // Backdated so that the first refresh comes after first_refresh, the later ones every refresh_interval.
  auto last_refresh = started - (timings.refresh_interval - timings.first_refresh);
  const auto stopped = [&] { return stop && stop->load(); };
  // Looked at before every read and after it, so that a stop waits for one read or one refresh, never both.
  while (!stopped()) {
    // Pings are answered by the socket itself while this read is pending.
    auto r = socket.read(timings.tick);
    if (stopped()) break;
    if (auto* m = std::get_if<ws::Message>(&r)) {
      if (m->kind == ws::FrameKind::Text && !forward_frame(m->data, events, pushed.get(), current, end.get())) break;
    } else if (std::holds_alternative<ws::TimedOut>(r)) {
      if (!events.send(core::BrokerEvent{core::BrokerEvent::Tick{}})) break;
    } else if (std::holds_alternative<ws::Closed>(r)) {
      core::write_stderr_line("[ws] Server sent Close frame — stream ending");
      break;
    } else {
      core::write_stderr_line(fmt::format("[ws] Stream error (closing): {}", std::get<ws::Error>(r).message));
      break;
    }

    const auto now = Clock::now();
    // A server that keeps its socket open but sends nothing, not even the Pong every websocket peer owes a Ping,
    // has stopped answering: what the page shows of it is no longer live.
    if (now - socket.last_received() >= timings.silence_limit) {
      core::write_stderr_line(fmt::format("[ws] Nothing from the server for {} ms, not even a pong — stream ending",
                                          timings.silence_limit.count()));
      if (end) end->set(std::string(kServerStoppedAnswering));
      // Dropped without a closing handshake: a server that answers nothing would leave it waiting its full limit.
      return;
    }
    if (now - last_ping >= timings.ping_interval) {
      if (auto sent = socket.send_ping(); !sent) {
        core::write_stderr_line(fmt::format("[ws] ping send FAILED: {}", sent.error().message));
      }
      last_ping = Clock::now();
    }
    if (now - last_keepalive >= timings.keepalive) {
      if (auto sent = socket.send_text("X"); sent) {
        core::debug_log("[ws] keepalive sent");
      } else {
        core::write_stderr_line(fmt::format("[ws] keepalive send FAILED: {}", sent.error().message));
      }
      last_keepalive = Clock::now();
    }
    if (now - last_refresh >= timings.refresh_interval) {
      if (refresh_context) refresh_session(*refresh_context, timings);
      last_refresh = Clock::now();
    }
  }
  (void)socket.close();
}

void refresh_session(const RefreshContext& context, const DxTradeTimings& timings) {
  std::string cookie;
  {
    std::lock_guard lock(context.cookie_jar->mutex);
    cookie = cookie_header(context.cookie_jar->cookies);
  }
  const net::http::Agent agent({.timeout = timings.refresh_timeout, .user_agent = std::string(kBrowserUserAgent)});
  net::http::Request request{net::http::Method::Get,
                             context.base_url + "/api/users/settings",
                             {{"Accept", "application/json"},
                              {"X-Requested-With", "XMLHttpRequest"},
                              {"X-CSRF-Token", context.csrf_token},
                              {"X-Atmosphere-tracking-id", context.tracking_id},
                              {"Cookie", cookie},
                              {"Sec-Fetch-Dest", "empty"},
                              {"Sec-Fetch-Mode", "cors"},
                              {"Sec-Fetch-Site", "same-origin"}},
                             ""};
  auto answer = agent.send(request);
  if (!answer) {
    core::debug_log_line(
        fmt::format("[ws] HTTP session refresh FAILED: {} (connection/timeout error)", answer.error().message));
    return;
  }
  const auto set_cookies = answer->header_values("Set-Cookie").size();
  {
    std::lock_guard lock(context.cookie_jar->mutex);
    merge_set_cookies(context.cookie_jar->cookies, answer->headers);
  }
  if (answer->status >= 400) {
    core::debug_log_line(fmt::format("[ws] HTTP session refresh FAILED: HTTP {} (cookies updated: {})", answer->status,
                                     set_cookies > 0));
    return;
  }
  if (set_cookies > 0) core::debug_log_line(fmt::format("[ws] HTTP session refresh: {} Set-Cookie headers merged", set_cookies));
  core::debug_log(fmt::format("[ws] HTTP session refresh OK (status={})", answer->status));
}

}  // namespace orvane::dxtrade
