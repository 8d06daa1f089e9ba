/*
 * Runs one TWS connection: a reader thread cuts length-prefixed frames from the socket, decodes
 * them and hands each message to the queues waiting for it, while other threads register queues
 * and send requests. A caller opens a queue, sends its request, and releases the queue when done,
 * even if the end marker has already come. routes_m_ guards the routing tables and the ended
 * state; a queue's own mutex may be taken while it is held, not the other way round. When the
 * connection ends, the first reason given reaches the queues still registered.
 */
#include "connection.hpp"

#include <algorithm>
#include <cstdio>

#include <fmt/format.h>

#include "net/tws/protocol.hpp"

namespace orvane::net::tws::detail {

void AnswerQueue::push(Message message) {
  bool was_empty = false;
  {
    std::lock_guard lk(m);
    // An ended queue takes nothing more, so an answer that arrives after the end marker or a
    // release is dropped.
    if (ended) return;
    was_empty = items.empty();
    items.push_back(std::move(message));
  }
  // A reader only waits on an empty queue: waking it for every message of a burst costs a switch each.
  if (was_empty) cv.notify_all();
}

void AnswerQueue::end(std::optional<TwsError> why) {
  {
    std::lock_guard lk(m);
    // The first end wins: releasing a queue after the connection was lost keeps the connection's
    // error.
    if (ended) return;
    ended = true;
    error = std::move(why);
  }
  cv.notify_all();
}

ReadStatus FrameReader::fill(const Socket& socket, std::optional<Deadline> deadline) {
  constexpr std::size_t kChunk = 64 * 1024;
  if (start_ > 0 && start_ == buf_.size()) {
    buf_.clear();
    start_ = 0;
  } else if (start_ > kChunk) {
    // Erasing moves the unread tail to the front, so it waits until more than 64 KiB is consumed
    // instead of running for each small frame.
    buf_.erase(0, start_);
    start_ = 0;
  }
  const auto old = buf_.size();
  buf_.resize(old + kChunk);
  auto st = read_some(socket, buf_.data() + old, kChunk, deadline);
  // Cut back to what arrived, because buffered() counts everything in buf_ past start_ as
  // received.
  buf_.resize(old + st.count);
  return st;
}

// start_ moves only once a whole frame is buffered, so a call that stops at its deadline leaves
// the partial frame in place and a later call carries on from it.
FrameRead FrameReader::next(const Socket& socket, std::optional<Deadline> deadline) {
  auto need = [&](std::size_t n) -> std::optional<FrameRead> {
    while (buffered() < n) {
      auto st = fill(socket, deadline);
      if (st.outcome == ReadOutcome::Done) continue;
      // The read saw the end before any byte of its own, but with 2 header bytes already buffered,
      // say, the stream still broke off inside a frame.
      if (st.outcome == ReadOutcome::EndBeforeAny && buffered() > 0) st.outcome = ReadOutcome::EndInside;
      return FrameRead{st.outcome, {}, std::move(st.error)};
    }
    return std::nullopt;
  };
  if (auto failed = need(4)) return std::move(*failed);
  const auto* h = reinterpret_cast<const unsigned char*>(buf_.data() + start_);
  // Big-endian, header not included: 00 00 01 02 gives 258. The value is copied out here because
  // the next need() may reallocate buf_ and leave h dangling.
  const std::uint32_t size = (std::uint32_t(h[0]) << 24) | (std::uint32_t(h[1]) << 16) | (std::uint32_t(h[2]) << 8) |
                             std::uint32_t(h[3]);
  // Checked before reading on, so that an oversized announcement does not make the buffer grow to
  // match it.
  if (size > kMaxFrameSize) {
    return {ReadOutcome::Failed, {}, fmt::format("protocol error: a message of {} bytes announced", size)};
  }
  // start_ still points at the header, so its 4 bytes count again: a payload of 258 needs 262
  // buffered.
  if (auto failed = need(4 + std::size_t(size))) return std::move(*failed);
  FrameRead out;
  out.payload.assign(buf_, start_ + 4, size);
  start_ += 4 + size;
  return out;
}

Connection::Connection(Socket socket, FrameReader frames, int version, std::string time, std::int32_t id,
                       std::int32_t next_order_id)
    : server_version(version),
      connection_time(std::move(time)),
      client_id(id),
      socket_(std::move(socket)),
      frames_(std::move(frames)),
      next_order_id_(next_order_id) {}

// The thread's own shared_ptr keeps the Connection alive while the loop runs, so dropping the
// other handles does not stop it; close() does.
void Connection::start_reader(std::shared_ptr<Connection> self) {
  reader_ = std::thread([self = std::move(self)] { self->read_loop(); });
}

void Connection::close() {
  // Set before the shutdown, so that the reader, woken by it, reports a disconnect and not a close
  // by the peer.
  closing_ = true;
  socket_.shutdown_both();
  std::lock_guard lk(close_m_);
  if (reader_.joinable()) {
    if (reader_.get_id() == std::this_thread::get_id()) {
      // A thread cannot join itself; the reference held by the thread's lambda keeps the object
      // alive until the loop returns.
      reader_.detach();
    } else {
      reader_.join();
    }
  }
  // Does nothing if the reader has already ended the queues; needed when it was never started or
  // is the caller.
  end_all(TwsError{"disconnected from TWS/Gateway"});
}

bool Connection::connected() const {
  std::lock_guard lk(routes_m_);
  return !ended_;
}

TwsResult<void> Connection::send(std::string_view payload) {
  {
    std::lock_guard lk(routes_m_);
    if (ended_) return runtime::unexpected(TwsError{"not connected: " + end_reason_.value_or(TwsError{}).text});
  }
  const auto bytes = frame(payload);
  // One lock for the whole frame keeps the bytes of two senders from interleaving. It is not
  // routes_m_, so a slow write does not hold up routing.
  std::lock_guard lk(write_m_);
  return write_all(socket_, bytes);
}

std::shared_ptr<AnswerQueue> Connection::open(RequestKind kind, std::int32_t id) {
  auto q = std::make_shared<AnswerQueue>();
  std::unique_lock lk(routes_m_);
  if (ended_) {
    q->end(end_reason_);
    return q;
  }
  switch (kind) {
    case RequestKind::Positions:
      // The wait gives up routes_m_, so the reader keeps routing. The slot is freed by release(),
      // not by the listing's end marker.
      slot_free_.wait(lk, [&] { return !positions_ || ended_; });
      if (ended_) break;
      positions_ = q;
      break;
    case RequestKind::OpenOrders:
      slot_free_.wait(lk, [&] { return !open_orders_ || ended_; });
      if (ended_) break;
      open_orders_ = q;
      break;
    case RequestKind::OrderUpdates:
      order_updates_.push_back(q);
      break;
    case RequestKind::CancelOrder:
      by_order_[id].push_back(q);
      break;
    case RequestKind::ManagedAccounts:
      managed_accounts_.push_back(q);
      break;
    default:
      // Replaces whatever queue holds this id, so ids must be unique among live requests, as those
      // from take_request_id() are.
      by_request_[id] = q;
      break;
  }
  if (ended_) q->end(end_reason_);
  return q;
}

void Connection::release(RequestKind kind, std::int32_t id, const std::shared_ptr<AnswerQueue>& q) {
  // The cancel goes out before the slot frees, so that it can never cancel the next request of its kind.
  std::optional<TwsResult<std::string>> cancel;
  switch (kind) {
    case RequestKind::Positions: cancel = encode_cancel_positions(); break;
    case RequestKind::AccountSummary: cancel = encode_cancel_account_summary(id); break;
    case RequestKind::Pnl: cancel = encode_cancel_pnl(id); break;
    case RequestKind::MarketDepth: cancel = encode_cancel_mkt_depth(id, false); break;
    case RequestKind::SmartMarketDepth: cancel = encode_cancel_mkt_depth(id, true); break;
    case RequestKind::TickByTick: cancel = encode_cancel_tick_by_tick(id); break;
    case RequestKind::MarketData: cancel = encode_cancel_mkt_data(id); break;
    default: break;
  }
  // A failed send is ignored: the queue must be ended and unregistered either way.
  if (cancel && *cancel && connected()) (void)send(**cancel);
  q->end();
  {
    std::lock_guard lk(routes_m_);
    auto drop = [&](std::vector<std::shared_ptr<AnswerQueue>>& v) { std::erase(v, q); };
    switch (kind) {
      case RequestKind::Positions:
        // A queue that open() returned already ended never held the slot, so its release must not
        // free another's.
        if (positions_ == q) positions_.reset();
        break;
      case RequestKind::OpenOrders:
        if (open_orders_ == q) open_orders_.reset();
        break;
      case RequestKind::OrderUpdates: drop(order_updates_); break;
      case RequestKind::ManagedAccounts: drop(managed_accounts_); break;
      case RequestKind::CancelOrder: {
        auto it = by_order_.find(id);
        if (it != by_order_.end()) {
          drop(it->second);
          if (it->second.empty()) by_order_.erase(it);
        }
        break;
      }
      default: {
        auto it = by_request_.find(id);
        if (it != by_request_.end() && it->second == q) by_request_.erase(it);
        break;
      }
    }
  }
  // Waiters for both slots share this condition variable; waking just one could pick a waiter
  // whose slot is still taken.
  slot_free_.notify_all();
}

void Connection::end_all(const TwsError& why) {
  std::vector<std::shared_ptr<AnswerQueue>> queues;
  {
    std::lock_guard lk(routes_m_);
    if (ended_) return;
    ended_ = true;
    end_reason_ = why;
    for (auto& [id, q] : by_request_) queues.push_back(q);
    for (auto& [id, v] : by_order_) queues.insert(queues.end(), v.begin(), v.end());
    queues.insert(queues.end(), order_updates_.begin(), order_updates_.end());
    queues.insert(queues.end(), managed_accounts_.begin(), managed_accounts_.end());
    if (positions_) queues.push_back(positions_);
    if (open_orders_) queues.push_back(open_orders_);
  }
  // Ended outside routes_m_, from copies that keep the queues alive if they are released
  // meanwhile.
  for (auto& q : queues) q->end(why);
  slot_free_.notify_all();
}

void Connection::read_loop() {
  for (;;) {
    auto f = frames_.next(socket_, std::nullopt);
    if (f.outcome != ReadOutcome::Done) {
      // Tested first, because our own shutdown can look like an end or a failure of the stream.
      if (closing_) {
        end_all(TwsError{"disconnected from TWS/Gateway"});
      } else if (f.outcome == ReadOutcome::EndBeforeAny) {
        end_all(TwsError{"TWS/Gateway closed the connection"});
      } else if (f.outcome == ReadOutcome::EndInside) {
        end_all(TwsError{"early eof: the connection ended inside a message (failed to fill whole buffer)"});
      } else {
        end_all(TwsError{f.error});
      }
      return;
    }
    auto decoded = decode_message(f.payload, server_version);
    if (!decoded) {
      // The frame is whole, so the stream stays in step; only the request it answers learns of it.
      std::shared_ptr<AnswerQueue> target;
      if (auto req = request_id_of(f.payload)) {
        std::lock_guard lk(routes_m_);
        if (auto it = by_request_.find(*req); it != by_request_.end()) target = it->second;
      }
      if (target) {
        target->end(decoded.error());
      } else {
        std::fprintf(stderr, "[tws] skipped %s\n", decoded.error().text.c_str());
      }
      continue;
    }
    // A message of an unknown type is passed over silently.
    if (auto* m = std::get_if<Message>(&*decoded)) route(std::move(*m));
  }
}

// The caller holds routes_m_, and f runs under it, so f must not call open() or release().
template <class F>
void Connection::each_order_queue(std::int32_t order_id, F&& f) {
  for (auto& q : order_updates_) f(q);
  if (auto it = by_order_.find(order_id); it != by_order_.end()) {
    for (auto& q : it->second) f(q);
  }
}

void Connection::route(Message message) {
  std::unique_lock lk(routes_m_);
  // Moves the whole message into the queue, so the visitor's m must not be used afterwards. For a
  // last message the entry is erased before unlocking, and the copied pointer keeps the queue
  // alive.
  auto to_request = [&](std::int32_t req_id, bool last) {
    auto it = by_request_.find(req_id);
    if (it == by_request_.end()) return;
    auto q = it->second;
    if (last) by_request_.erase(it);
    lk.unlock();
    q->push(std::move(message));
    if (last) q->end();
  };
  std::visit(
      [&](auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, Notice>) {
          // Id -1 is about the connection itself (farm status, connectivity): no request fails on it. A listing
          // of the open orders has no id of its own, and an error of TWS's while it runs (2100..2199 are farm
          // notes) may mean the listing left orders out: it goes to the listing, whose reader judges it.
          if (m.id < 0) {
            // Code 2104 is passed over, for example, while 1100 reaches a running listing.
            if (open_orders_ && (m.code < 2100 || m.code > 2199)) open_orders_->push(m);
            return;
          }
          if (by_request_.contains(m.id)) return to_request(m.id, false);
          each_order_queue(m.id, [&](auto& q) { q->push(m); });
        } else if constexpr (std::is_same_v<T, NextValidId>) {
          auto current = next_order_id_.load();
          // Only ever raises the counter: at 12, a message with 7 changes nothing and one with 20
          // sets 20. If take_order_id() gets in between, the exchange fails, reloads current and
          // compares again.
          while (current < m.order_id && !next_order_id_.compare_exchange_weak(current, m.order_id)) {
          }
        } else if constexpr (std::is_same_v<T, ManagedAccounts>) {
          // One answer serves all waiters and unregisters them; a later request waits for the next
          // message.
          auto waiting = std::move(managed_accounts_);
          managed_accounts_.clear();
          lk.unlock();
          for (auto& q : waiting) {
            q->push(m);
            q->end();
          }
        } else if constexpr (std::is_same_v<T, PositionRow>) {
          if (positions_) positions_->push(std::move(m));
        } else if constexpr (std::is_same_v<T, PositionEnd>) {
          if (positions_) {
            positions_->push(m);
            // The queue ends but keeps the slot until its release.
            positions_->end();
          }
        } else if constexpr (std::is_same_v<T, OpenOrder> || std::is_same_v<T, OrderStatus>) {
          if (open_orders_) open_orders_->push(m);
          each_order_queue(m.order_id, [&](auto& q) {
            if constexpr (std::is_same_v<T, OrderStatus>) {
              q->push(m);
            } else {
              // A cancel's answers are the order's statuses and notices, not its full record.
              if (std::find(order_updates_.begin(), order_updates_.end(), q) != order_updates_.end()) q->push(m);
            }
          });
        } else if constexpr (std::is_same_v<T, OpenOrderEnd>) {
          if (open_orders_) {
            open_orders_->push(m);
            open_orders_->end();
          }
        } else if constexpr (std::is_same_v<T, ExecutionData> || std::is_same_v<T, CommissionReport>) {
          for (auto& q : order_updates_) q->push(m);
        } else if constexpr (std::is_same_v<T, AccountSummaryEnd> || std::is_same_v<T, ContractDetailsEnd> ||
                             std::is_same_v<T, SymbolSamples>) {
          // These complete their request; a SymbolSamples message is the entire answer, with no
          // separate end marker.
          to_request(m.req_id, true);
        } else {
          // Rows and ticks leave the request registered for more, until its end marker or release.
          to_request(m.req_id, false);
        }
      },
      message);
}

}  // namespace orvane::net::tws::detail
