#pragma once
// One connection to Trader Workstation or IB Gateway. A reader thread of its own reads every message, routes
// answers to the request they belong to (by request id or order id) and broadcasts order messages to the
// order-update streams; sends go through one mutex. Dropping the last TwsClient handle closes the socket and
// ends every answer stream still open; a lost connection ends them too, with the reason.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/tws/messages.hpp"
#include "net/tws/records.hpp"
#include "net/tws/wire.hpp"

namespace orvane::net::tws {

namespace detail {
class Connection;
struct AnswerQueue;
enum class RequestKind;
}  // namespace detail

struct ConnectOptions {
  // The TCP connect and the API handshake together, up to the server's first order id.
  std::chrono::milliseconds handshake_timeout{std::chrono::seconds(10)};
  std::string optional_capabilities;
};

// The answers of one request, in arrival order. Releasing it (destruction) cancels the request at the server
// where the protocol has a cancel. It holds no share of the client: dropping the client ends it.
class Subscription {
 public:
  Subscription(std::shared_ptr<detail::Connection> connection, std::shared_ptr<detail::AnswerQueue> queue,
               detail::RequestKind kind, std::int32_t id);
  Subscription(Subscription&& other) noexcept;
  Subscription& operator=(Subscription&& other) noexcept;
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  ~Subscription();

  // Blocks for the next answer; nullopt once the answers have ended.
  std::optional<Message> recv();
  // The next answer if one waits; nullopt when none does (see ended()).
  std::optional<Message> try_recv();
  // nullopt after `limit` or once ended.
  std::optional<Message> recv_for(std::chrono::milliseconds limit);
  // True once the last answer was taken: the answer's end marker arrived, or the connection ended.
  bool ended() const;
  // Why the answers ended without their end marker (the connection was lost or closed); nullopt otherwise.
  std::optional<TwsError> end_error() const;
  // The request id, or the order id of a cancel; -1 for requests without one.
  std::int32_t id() const { return id_; }

 private:
  void release();

  std::shared_ptr<detail::Connection> connection_;
  std::shared_ptr<detail::AnswerQueue> queue_;
  detail::RequestKind kind_;
  std::int32_t id_ = -1;
};

class TwsClient {
 public:
  // Address is "host:port". Blocks through the TCP connect and the API handshake until the server has sent
  // its first valid order id. Failures carry "Connection refused", "connection reset", "early eof" with
  // "failed to fill whole buffer" (closed during the handshake), or "326"/"already in use" (client id taken).
  static TwsResult<std::shared_ptr<TwsClient>> connect(std::string_view address, std::int32_t client_id,
                                                       const ConnectOptions& options = {});
  ~TwsClient();
  TwsClient(const TwsClient&) = delete;
  TwsClient& operator=(const TwsClient&) = delete;

  // Shuts the connection now, even while other handles to it remain: every answer stream ends and every
  // wait on one returns. Later requests fail with "not connected".
  void close();

  int server_version() const;
  const std::string& connection_time() const;
  std::int32_t client_id() const;
  bool connected() const;

  // Sends reqManagedAccts and waits for the answer, at most `limit`.
  TwsResult<std::vector<std::string>> managed_accounts(std::chrono::milliseconds limit);

  // The next order id, used up whether or not the order is then sent.
  std::int32_t take_order_id();

  // Requests without a request id (positions, all open orders) wait for an earlier one of their kind to be
  // released: TWS could not tell their answers apart.
  TwsResult<Subscription> positions();
  TwsResult<Subscription> all_open_orders();
  TwsResult<Subscription> account_summary(std::string_view group, std::string_view tags);
  TwsResult<Subscription> pnl(std::string_view account, std::string_view model_code);
  // Every openOrder, orderStatus, execDetails, commissionReport and order notice of the connection.
  TwsResult<Subscription> order_updates();
  TwsResult<void> place_order(std::int32_t order_id, const Contract& contract, const Order& order);
  // The order's statuses and notices from now on.
  TwsResult<Subscription> cancel_order(std::int32_t order_id, std::string_view manual_cancel_time = {});
  TwsResult<Subscription> matching_symbols(std::string_view pattern);
  TwsResult<Subscription> contract_details(const Contract& contract);
  TwsResult<Subscription> market_depth(const Contract& contract, std::int32_t rows, bool smart_depth);
  TwsResult<Subscription> tick_by_tick(const Contract& contract, std::string_view tick_type,
                                       std::int32_t number_of_ticks, bool ignore_size);
  TwsResult<Subscription> market_data(const Contract& contract, std::string_view generic_ticks, bool snapshot,
                                      bool regulatory_snapshot);

  explicit TwsClient(std::shared_ptr<detail::Connection> connection);

 private:
  std::shared_ptr<detail::Connection> connection_;
};

}  // namespace orvane::net::tws
