#pragma once
// The state one TWS connection shares between its client handle, its reader thread and its subscriptions.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "net/tws/messages.hpp"
#include "socket.hpp"

namespace orvane::net::tws::detail {

enum class RequestKind {
  Positions,
  OpenOrders,
  AccountSummary,
  Pnl,
  OrderUpdates,
  CancelOrder,
  MatchingSymbols,
  ContractDetails,
  MarketDepth,
  SmartMarketDepth,
  TickByTick,
  MarketData,
  ManagedAccounts,
};

// One request's answers. Ended by its end marker, by release, or by the end of the connection (with why).
struct AnswerQueue {
  std::mutex m;
  std::condition_variable cv;
  std::deque<Message> items;
  bool ended = false;
  std::optional<TwsError> error;

  void push(Message message);
  void end(std::optional<TwsError> why = std::nullopt);
};

struct FrameRead {
  ReadOutcome outcome = ReadOutcome::Done;
  std::string payload;
  std::string error;
};

// Cuts frames out of the byte stream, reading as much as has arrived at once: one system call for many small
// messages. The handshake starts it and hands it, with what it read ahead, to the reader thread.
class FrameReader {
 public:
  FrameRead next(const Socket& socket, std::optional<Deadline> deadline);

 private:
  std::size_t buffered() const { return buf_.size() - start_; }
  ReadStatus fill(const Socket& socket, std::optional<Deadline> deadline);

  std::string buf_;
  std::size_t start_ = 0;
};

// Request ids start far above any order id TWS hands out, so that an error message's id (a request id or
// an order id, the protocol does not say which) names one of them only.
inline constexpr std::int32_t kFirstRequestId = 1'000'000'000;

class Connection {
 public:
  Connection(Socket socket, FrameReader frames, int server_version, std::string connection_time,
             std::int32_t client_id, std::int32_t next_order_id);

  void start_reader(std::shared_ptr<Connection> self);
  // Wakes the reader (it sees the stream end) and waits for it; afterwards every queue has ended.
  void close();

  TwsResult<void> send(std::string_view payload);

  // Registers a queue before its request is sent, so no answer can arrive unrouted.
  std::shared_ptr<AnswerQueue> open(RequestKind kind, std::int32_t id);
  void release(RequestKind kind, std::int32_t id, const std::shared_ptr<AnswerQueue>& queue);

  std::int32_t take_request_id() { return next_request_id_.fetch_add(1); }
  std::int32_t take_order_id() { return next_order_id_.fetch_add(1); }
  bool connected() const;

  const int server_version;
  const std::string connection_time;
  const std::int32_t client_id;

 private:
  void read_loop();
  void route(Message message);
  void end_all(const TwsError& why);
  template <class F>
  void each_order_queue(std::int32_t order_id, F&& f);

  Socket socket_;
  FrameReader frames_;
  std::mutex write_m_;
  std::thread reader_;
  // close() may run on two threads at once (an explicit close and the last handle's release).
  std::mutex close_m_;
  std::atomic<bool> closing_{false};
  std::atomic<std::int32_t> next_order_id_;
  std::atomic<std::int32_t> next_request_id_{kFirstRequestId};

  mutable std::mutex routes_m_;
  std::condition_variable slot_free_;
  bool ended_ = false;
  std::optional<TwsError> end_reason_;
  std::unordered_map<std::int32_t, std::shared_ptr<AnswerQueue>> by_request_;
  std::unordered_map<std::int32_t, std::vector<std::shared_ptr<AnswerQueue>>> by_order_;
  std::vector<std::shared_ptr<AnswerQueue>> order_updates_;
  std::vector<std::shared_ptr<AnswerQueue>> managed_accounts_;
  // The requests without a request id: at most one of each kind at a time.
  std::shared_ptr<AnswerQueue> positions_;
  std::shared_ptr<AnswerQueue> open_orders_;
};

}  // namespace orvane::net::tws::detail
