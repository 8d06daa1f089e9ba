// Decodes any bytes as a market-data frame and dispatches what decodes, once into open channels with
// room for every record the frame can yield, once with every receiver gone. Neither may crash, hang
// or lose a record. The decoder reads MessagePack itself: what msgpack's own parser refuses it must
// refuse, and what it calls ill-formed msgpack must refuse too.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <msgpack.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "depthscope/clients/l2_dispatch.hpp"

namespace {

using namespace orvane::depthscope;
using orvane::runtime::bounded_channel;

template <class T>
std::size_t drain(Receiver<T>& rx) {
  std::size_t n = 0;
  while (rx.try_recv()) ++n;
  return n;
}

std::size_t records_of(const L2Message& m) {
  if (const auto* s = std::get_if<L2Snapshot>(&m)) return s->bids.size() + s->asks.size();
  return 1;
}

void dispatch_once(const L2Message& message, std::size_t room, bool receivers_open) {
  auto [depth_tx, depth_rx] = bounded_channel<DepthUpdate>(room);
  auto [trade_tx, trade_rx] = bounded_channel<TradeTick>(room);
  auto [volume_tx, volume_rx] = bounded_channel<RtVolume>(room);
  auto [info_tx, info_rx] = bounded_channel<std::optional<ContractInfo>>(room);
  auto [status_tx, status_rx] = bounded_channel<std::string>(room);
  auto [luld_tx, luld_rx] = bounded_channel<LuldBands>(room);
  if (!receivers_open) {
    depth_rx = {};
    trade_rx = {};
    volume_rx = {};
    info_rx = {};
    status_rx = {};
    luld_rx = {};
  }

  boost::asio::io_context io;
  std::optional<bool> ended;
  boost::asio::co_spawn(io, dispatch_envelope(message, depth_tx, trade_tx, volume_tx, info_tx, status_tx, luld_tx),
                        [&](std::exception_ptr e, bool r) {
                          if (e) std::abort();
                          ended = r;
                        });
  io.run();
  if (!ended) std::abort();  // a dispatch that waits although there was room

  if (receivers_open) {
    if (*ended) std::abort();
    const std::size_t sent =
        drain(depth_rx) + drain(trade_rx) + drain(volume_rx) + drain(info_rx) + drain(status_rx) + drain(luld_rx);
    if (sent != records_of(message)) std::abort();
  } else {
    const bool ends = std::holds_alternative<L2Depth>(message) || std::holds_alternative<L2Trade>(message) ||
                      std::holds_alternative<L2RtVolume>(message);
    if (*ended != ends) std::abort();
  }
}

// Whether msgpack's parser reads one whole value from the start of the bytes.
bool msgpack_reads(const std::uint8_t* data, std::size_t size) {
  msgpack::null_visitor v;
  try {
    return msgpack::parse(reinterpret_cast<const char*>(data), size, v);
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto decoded = decode_l2_frame({data, size});
  const bool well_formed = msgpack_reads(data, size);
  if (!decoded) {
    const std::string_view message = decoded.error().message;
    if (message.empty()) std::abort();
    const bool called_ill_formed = message == "truncated MessagePack" || message == "malformed MessagePack" ||
                                   message.starts_with("cannot decode frame: ext size overflow");
    if (called_ill_formed && well_formed) std::abort();
    return 0;
  }
  if (!well_formed) std::abort();
  // Every record takes at least one byte of the frame.
  const std::size_t room = size + 1;
  dispatch_once(decoded->body, room, true);
  dispatch_once(decoded->body, room, false);
  return 0;
}
