// Feeds arbitrary bytes to the push channel's reading route as the reader thread runs it: one text frame
// split into parts, each envelope decoded, its events folded into a snapshot, and the snapshot written the way
// the front end receives it. Nothing may throw, crash or hang on the way.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/state/app_state.hpp"
#include "dxtrade/wire_records.hpp"
#include "dxtrade/ws_frame.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view frame(reinterpret_cast<const char*>(data), size);
  orvane::core::AppState state;
  orvane::dxtrade::WsFrame parsed = orvane::dxtrade::parse_ws_frame(frame);
  for (orvane::dxtrade::DxMessage& message : parsed.messages) {
    for (orvane::core::BrokerEvent& event : std::move(message).into_events()) state.apply_event(std::move(event));
  }
  std::string written;
  state.serialize_to(written);
  // The symbol search's answer is the client's other text read from the peer.
  (void)orvane::dxtrade::read_multi_asset_root(frame);
  return 0;
}
