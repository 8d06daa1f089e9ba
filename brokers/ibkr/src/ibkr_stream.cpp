#include "ibkr/ibkr_stream.hpp"

#include <cstdio>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "answer_deadline.hpp"
#include "core/state/debug_log.hpp"
#include "ibkr/snapshot_fetches.hpp"
#include "order_update_book.hpp"
#include "stream_end_reason.hpp"

namespace orvane::ibkr {

namespace {

using Sender = runtime::UnboundedSender<core::BrokerEvent>;
using net::tws::Subscription;

// The threads run detached; one that cannot be started is done without, and what it was handed is released.
template <class F>
void start_detached(F&& body) {
  try {
    std::thread(std::forward<F>(body)).detach();
  } catch (const std::system_error&) {
  }
}

// Sleeps one poll period in steps, so that a disconnect or a lost connection is seen within one step rather
// than at the next fetch. True when the connection has ended.
bool connection_ends_during_period(const IbkrBroker& broker, const std::atomic<bool>& shutdown,
                                   const IbkrStreamTimings& timings) {
  const auto gone = [&] {
    if (shutdown.load()) return true;
    auto client = broker.client();
    return !client || !(*client)->connected();
  };
  auto left = timings.position_poll;
  while (left.count() > 0) {
    if (gone()) return true;
    const auto step = std::min(left, timings.shutdown_check);
    std::this_thread::sleep_for(step);
    left -= step;
  }
  return gone();
}

// A disconnect closes the connection just after it raises the shutdown flag; this bounds the wait for the
// answers TWS sent before the close, in case the close itself is held up.
constexpr std::chrono::seconds kDisconnectDrain{10};

// Once every answer of a connection that is over has been read, the orders it placed that TWS never answered
// may or may not be at TWS: the trader is told which, each on standard error, and, when the connection was
// lost rather than ended on request (`lost`), all in the stream's end.
void tell_unconfirmed(const OrderUpdateBook& book, IbkrStreamEndReason* lost) {
  std::vector<std::string> texts;
  for (const auto& order : book.unconfirmed()) {
    texts.push_back(ibkr_unconfirmed_order_text(order));
    core::write_stderr_line("[ibkr] " + texts.back());
  }
  if (lost && !texts.empty()) lost->unconfirmed_orders(std::move(texts));
}

// Merges each order's statuses with its open-order record and sends every changed order alone; an error
// message that refuses an order this connection placed sends it rejected. Only the shutdown flag, the end of
// the connection or a receiver gone end it.
void ibkr_order_updates(Sender& tx, Subscription& updates, const IbkrBroker& broker, const std::atomic<bool>& shutdown,
                        std::chrono::milliseconds idle, IbkrStreamEndReason& end) {
  OrderUpdateBook book(broker);
  while (!shutdown.load()) {
    auto m = updates.recv_for(idle);
    if (!m) {
      // disconnect raises the flag before it closes the connection.
      if (updates.ended()) return tell_unconfirmed(book, shutdown.load() ? nullptr : &end);
      continue;
    }
    std::optional<core::Order> changed = book.apply(*m);
    if (!changed) continue;
    // Before it is sent: a listing requested after the trader may have seen it must not end it unseen.
    broker.shown_orders().shown(*changed);
    // TWS reports the orders of every account of the login here; each is filed under its own account, so
    // another account's order never lands in the current account's list or log rows.
    std::string account =
        changed->account && !changed->account->empty() ? *changed->account : broker.ibkr_current_account();
    core::BrokerEvent::Orders event{std::move(account), {}, true};
    event.orders.push_back(std::move(*changed));
    if (!tx.send(std::move(event))) return;
  }
  // disconnect raises the flag before it closes: what TWS sent before the close still answers its orders.
  // A flag raised without a disconnect is the stream's handle ending on a connection that stays up, and there
  // is nothing to tell.
  if (!broker.disconnect_requested()) return;
  const AnswerDeadline deadline(kDisconnectDrain);
  while (auto m = deadline.next(updates)) (void)book.apply(*m);
  if (updates.ended()) tell_unconfirmed(book, nullptr);
}

void ibkr_order_stream_thread(Sender tx, std::unique_ptr<Subscription> updates, std::shared_ptr<IbkrBroker> broker,
                              std::shared_ptr<std::atomic<bool>> shutdown, std::chrono::milliseconds idle,
                              std::shared_ptr<IbkrStreamEndReason> end) {
  ibkr_order_updates(tx, *updates, *broker, *shutdown, idle, *end);
  updates.reset();
  std::fprintf(stderr, "[ibkr] order stream thread exited\n");
}

// A profit-and-loss request covers one account: after a switch the old account's is cancelled and the new
// one's requested, so that the metrics shown are always the current account's. False when the connection is
// gone, which ends the thread.
bool follow_current_account(std::unique_ptr<Subscription>& pnl, std::string& account, const IbkrBroker& broker) {
  std::string current = broker.ibkr_current_account();
  if (current == account) return true;
  pnl.reset();
  auto client = broker.client();
  if (!client) return false;
  auto next = (*client)->pnl(current, "");
  if (!next) {
    std::fprintf(stderr, "[ibkr] P&L stream for %s could not be started: %s\n", current.c_str(),
                 next.error().text.c_str());
    return false;
  }
  pnl = std::make_unique<Subscription>(std::move(*next));
  account = std::move(current);
  return true;
}

// Account metrics on every profit-and-loss update: the update's figures with the account summary's, for the
// account the subscription follows.
void ibkr_pnl_thread(Sender tx, std::unique_ptr<Subscription> pnl, std::string account,
                     std::shared_ptr<IbkrBroker> broker, std::chrono::milliseconds account_check) {
  while (follow_current_account(pnl, account, *broker)) {
    auto m = pnl->recv_for(account_check);
    if (!m) {
      if (pnl->ended()) break;
      continue;
    }
    auto* update = std::get_if<net::tws::Pnl>(&*m);
    if (!update) continue;
    auto client = broker->client();
    if (!client) break;
    auto summary = ibkr_account_summary(**client, account, broker->limits().answer);
    client->reset();  // a thread holds the connection for one fetch only
    // A summary cut short is a connection lost or stuck: metrics without it would blank the account's
    // figures, so this update waits for the next. One TWS refuses still gives the profit and loss.
    if (!summary && summary.error().cut_short()) continue;
    core::AccountMetrics metrics;
    if (summary && *summary) {
      const auto& s = **summary;
      metrics.availableFunds = s.availableFunds;
      metrics.equity = s.equity;
      metrics.initialMargin = s.initialMargin;
      metrics.maintenanceMargin = s.maintenanceMargin;
      metrics.netLiquidation = s.netLiquidation;
      metrics.cashWithoutLoan = s.cashWithoutLoan;
      metrics.stockBuyingPower = s.stockBuyingPower;
    }
    metrics.openPl = update->unrealized_pnl;
    metrics.dayClosedPl = update->realized_pnl.value_or(0);
    metrics.dayNetPl = update->daily_pnl;
    if (!tx.send(core::BrokerEvent::AccountMetrics{std::move(metrics), account})) break;
  }
  pnl.reset();
  std::fprintf(stderr, "[ibkr] P&L stream thread exited\n");
}

// Positions every period. A fetch that fails sends nothing: an empty list would read as an account whose
// positions were all closed. The thread ends with the connection.
void ibkr_position_poll_thread(Sender tx, std::unique_ptr<Subscription> updates, std::unique_ptr<Subscription> pnl,
                               std::string pnl_account, std::shared_ptr<IbkrBroker> broker,
                               std::shared_ptr<std::atomic<bool>> shutdown, IbkrStreamTimings timings,
                               std::shared_ptr<IbkrStreamEndReason> end) {
  start_detached([tx, updates = std::move(updates), broker, shutdown, idle = timings.order_idle, end]() mutable {
    ibkr_order_stream_thread(std::move(tx), std::move(updates), std::move(broker), std::move(shutdown), idle,
                             std::move(end));
  });
  start_detached([tx, pnl = std::move(pnl), pnl_account = std::move(pnl_account), broker,
                  check = timings.pnl_account_check]() mutable {
    ibkr_pnl_thread(std::move(tx), std::move(pnl), std::move(pnl_account), std::move(broker), check);
  });
  // Orders reported without pause could keep every read stale; the period's next poll tries again.
  constexpr int kReadsAgainPerPeriod = 5;
  int reads_again = 0;
  bool read_again = false;
  while (read_again || !connection_ends_during_period(*broker, *shutdown, timings)) {
    if (!read_again) reads_again = 0;
    read_again = false;
    auto client = broker->client();
    if (!client) break;
    const std::string account = broker->ibkr_current_account();
    const auto since = broker->shown_orders().mark();
    auto positions = ibkr_fetch_positions(**client, account, broker->limits().answer);
    const bool still_connected = (*client)->connected();
    if (!positions && positions.error().timed_out() && still_connected) {
      // TWS has no heartbeat: a gateway that takes requests and never answers them keeps its socket up, and an
      // unanswered poll is where that shows. Closing ends the other threads too, so the channel closes and the
      // trader is told the connection is gone.
      std::fprintf(stderr,
                   "[ibkr] TWS/Gateway did not answer the positions request within %s — closing the connection\n",
                   answer_limit_text(broker->limits().answer).c_str());
      end->stopped_answering();
      (*client)->close();
      break;
    }
    client->reset();
    if (!positions) {
      if (!still_connected) break;
      continue;
    }
    // Positions follow every order sent before them: the snapshot ends a filled order's claim on the first
    // positions after it, so a list read while an order was reported (its fill perhaps not in it) is read again.
    bool sent = true;
    const bool newest = broker->shown_orders().if_nothing_shown_since(since, [&] {
      sent = tx.send(core::BrokerEvent::Positions{account, std::move(*positions)}).has_value();
    });
    if (!sent) break;
    read_again = !newest && ++reads_again < kReadsAgainPerPeriod;
  }
  broker->report_switches_to(std::nullopt);
  std::fprintf(stderr, "[ibkr] position polling thread exited\n");
}

}  // namespace

IbkrStream::IbkrStream(net::tws::Subscription order_updates, net::tws::Subscription pnl, std::string pnl_account,
                       std::shared_ptr<IbkrBroker> broker, std::shared_ptr<std::atomic<bool>> shutdown,
                       IbkrStreamTimings timings)
    : order_updates_(std::make_unique<net::tws::Subscription>(std::move(order_updates))),
      pnl_(std::make_unique<net::tws::Subscription>(std::move(pnl))),
      pnl_account_(std::move(pnl_account)),
      broker_(std::move(broker)),
      shutdown_(std::move(shutdown)),
      timings_(timings) {}

core::BrokerResult<core::BrokerStreamStart> IbkrStream::start() {
  if (!order_updates_) return runtime::unexpected(core::CoreError::config("IBKR stream already started"));
  auto [tx, rx] = runtime::unbounded_channel<core::BrokerEvent>();
  // From the start: a switch made while the threads start is reported all the same.
  const std::shared_ptr<IbkrBroker> record = broker_;
  record->report_switches_to(tx);
  auto end = std::make_shared<core::StreamEnd>();
  auto reason = std::make_shared<IbkrStreamEndReason>(end);
  // Raised when the handle ends: the polling thread then stops within one shutdown check or one fetch.
  auto stop = [shutdown = shutdown_] { shutdown->store(true); };
  try {
    std::thread thread([tx = std::move(tx), updates = std::move(order_updates_), pnl = std::move(pnl_),
                        pnl_account = std::move(pnl_account_), broker = std::move(broker_),
                        shutdown = std::move(shutdown_), timings = timings_, reason = std::move(reason)]() mutable {
      ibkr_position_poll_thread(std::move(tx), std::move(updates), std::move(pnl), std::move(pnl_account),
                                std::move(broker), std::move(shutdown), timings, std::move(reason));
    });
    return core::BrokerStreamStart{std::move(rx), core::StreamThread(std::move(thread), std::move(stop)),
                                   std::move(end)};
  } catch (const std::system_error& e) {
    record->report_switches_to(std::nullopt);
    return runtime::unexpected(core::CoreError::io_error(e.code()));
  }
}

}  // namespace orvane::ibkr
