#pragma once
// One text frame of the push websocket, split into its Atmosphere parts at every "|": empty parts and length
// prefixes (digits only) are ignored, the first 36-character part of hex digits and "-" is the tracking id, and
// every other part is one JSON envelope decoded into one DxMessage. Never fails: a part that cannot be read is
// logged (debug switch on) and dropped, and the parts after it are still read.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dxtrade/dx_message.hpp"

namespace orvane::dxtrade {

struct WsFrame {
  std::optional<std::string> tracking_id;
  std::vector<DxMessage> messages;  // in the order of their parts
};

// Any bytes, invalid UTF-8 included.
WsFrame parse_ws_frame(std::string_view frame);

}  // namespace orvane::dxtrade
