#pragma once
// What a fake DXtrade server pushes in answer to a REST call: frames queued from any thread go out on the open
// push socket between reads of the client's frames (Pings answered); the session ends when the client closes
// or the server stops. The frames are sent and forgotten.
//
//   PushOutbox outbox;
//   server.on_push([&](kit::WsPeer& peer, std::size_t) { outbox.serve(peer, {tracking_frame(id), ...}); });
//   server.on("POST", "/api/orders/single", [&](auto&) { outbox.push(orders_frame); return kit::Reply::text(200, "{}");
//   });
#include <chrono>
#include <deque>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "testkit/kit/ws_server.hpp"

namespace orvane::testkit::dxtrade {

class PushOutbox {
 public:
  void push(std::string frame) {
    std::lock_guard lock(mutex_);
    frames_.push_back(std::move(frame));
  }

  void serve(kit::WsPeer& peer, const std::vector<std::string>& first) {
    for (const auto& frame : first) peer.send_text(frame);
    for (;;) {
      for (const auto& frame : take()) peer.send_text(frame);
      const auto frame = peer.next_frame(std::chrono::milliseconds(20));
      if (frame && frame->opcode == kit::WsFrame::Close) {
        peer.send_close();
        return;
      }
      if (frame && frame->opcode == kit::WsFrame::Ping) peer.send_pong(frame->payload);
      if (!peer.sleep_for(std::chrono::milliseconds(5))) return;
    }
  }

 private:
  std::deque<std::string> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(frames_, {});
  }
  std::mutex mutex_;
  std::deque<std::string> frames_;
};

}  // namespace orvane::testkit::dxtrade
