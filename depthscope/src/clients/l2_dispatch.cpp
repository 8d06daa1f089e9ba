/*
 * Turns one decoded service message into the record the application reads and sends it on the
 * channel for its kind. The caller hands over the message and reads the returned bool as a request
 * to stop: true comes only from a failed send of a single depth update, trade or volume. Snapshots
 * share the depth channel with single updates, so a reader sees both in the order they were
 * dispatched.
 */
#include "depthscope/clients/l2_dispatch.hpp"

#include <utility>
#include <variant>

namespace orvane::depthscope {
namespace {

// Only the exact text "bid" gives the bid side; "BID" or an empty text counts as ask.
BookSide side_of(const std::string& side) {
  return side == "bid" ? BookSide::Bid : BookSide::Ask;
}

// 0 inserts and 2 deletes; every other code, 1 as well as 7 or -1, becomes an update.
DepthOperation operation_of(std::int32_t operation) {
  if (operation == 0) return DepthOperation::Insert;
  if (operation == 2) return DepthOperation::Delete;
  return DepthOperation::Update;
}

// Moves the exchange text out of the entry, so an entry can be converted only once.
DepthUpdate snapshot_row(SnapshotEntry& entry) {
  return DepthUpdate{entry.position, side_of(entry.side), DepthOperation::Insert,
                     entry.price,    entry.size,          std::move(entry.exchange)};
}

}  // namespace

// The message is taken by value: it lives in the coroutine's frame across the sends, and its
// strings can be moved out. The senders are references and must outlive the returned task.
orvane::runtime::Task<bool> dispatch_envelope(L2Message message, Sender<DepthUpdate>& depth_tx,
                                              Sender<TradeTick>& trade_tx, Sender<RtVolume>& rt_volume_tx,
                                              Sender<std::optional<ContractInfo>>& contract_info_tx,
                                              Sender<std::string>& depth_status_tx, Sender<LuldBands>& luld_tx) {
  // No co_await inside std::visit's callable: branch on the kind instead. Every record is a named
  // local before it is sent: g++ 12 mishandles temporaries built inside a co_await expression.
  if (auto* d = std::get_if<L2Depth>(&message)) {
    DepthUpdate update{d->position, side_of(d->side), operation_of(d->operation),
                       d->price,    d->size,          std::move(d->exchange)};
    auto sent = co_await depth_tx.send(std::move(update));
    co_return !sent;
  }
  if (auto* t = std::get_if<L2Trade>(&message)) {
    TradeTick tick{std::move(t->time), t->price, t->size, std::move(t->exchange)};
    auto sent = co_await trade_tx.send(std::move(tick));
    co_return !sent;
  }
  if (auto* v = std::get_if<L2RtVolume>(&message)) {
    RtVolume volume{v->total_volume, v->vwap};
    auto sent = co_await rt_volume_tx.send(volume);
    co_return !sent;
  }
  if (auto* c = std::get_if<L2ContractInfo>(&message)) {
    std::optional<ContractInfo> info(
        ContractInfo{std::move(c->long_name), std::move(c->industry), std::move(c->category)});
    auto sent = co_await contract_info_tx.send(std::move(info));
    (void)sent;
    co_return false;
  }
  if (auto* s = std::get_if<L2Snapshot>(&message)) {
    // Bids go out before asks, each list in its own order, and a failed send abandons the
    // remaining rows.
    for (std::vector<SnapshotEntry>* list : {&s->bids, &s->asks}) {
      for (SnapshotEntry& entry : *list) {
        DepthUpdate row = snapshot_row(entry);
        auto sent = co_await depth_tx.send(std::move(row));
        if (!sent) co_return false;
      }
    }
    co_return false;
  }
  if (auto* st = std::get_if<L2DepthStatus>(&message)) {
    std::string text = std::move(st->message);
    auto sent = co_await depth_status_tx.send(std::move(text));
    (void)sent;
    co_return false;
  }
  if (auto* l = std::get_if<L2Luld>(&message)) {
    LuldBands bands{l->limit_up, l->limit_down};
    auto sent = co_await luld_tx.send(bands);
    (void)sent;
  }
  co_return false;
}

}  // namespace orvane::depthscope
