/*
 * Cuts one text frame of the push socket into parts at each '|' and sorts them by their shape.
 * Empty and all-digit parts are dropped, the first part shaped like a tracking id is kept as such,
 * and whatever is left goes through read_ws_envelope and then decode_ws_message. A part that
 * cannot be read costs a debug line and nothing more, so the messages after it in the same frame
 * still arrive, in frame order.
 */
#include "dxtrade/ws_frame.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "dxtrade/ws_message_decoding.hpp"
#include "ws_debug_lines.hpp"

namespace orvane::dxtrade {
namespace {

bool is_length_prefix(std::string_view part) {
  return std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool looks_like_tracking_id(std::string_view part) {
  return part.size() == 36 && std::all_of(part.begin(), part.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '-';
         });
}

}  // namespace

WsFrame parse_ws_frame(std::string_view frame) {
  WsFrame out;
  // Parts are delimited by the separator alone: the length prefixes the server writes are not trusted.
  for (std::size_t start = 0; start <= frame.size();) {
    // Without a further bar, find gives npos and min turns it into the frame's size; start then
    // becomes size + 1 and ends the loop. "2|{}" yields "2" and "{}".
    const std::size_t bar = std::min(frame.find('|', start), frame.size());
    const std::string_view part = frame.substr(start, bar - start);
    start = bar + 1;
    if (part.empty() || is_length_prefix(part)) continue;
    // Once an id is held, a later part of the same shape falls through to the envelope reader.
    if (!out.tracking_id && looks_like_tracking_id(part)) {
      out.tracking_id.emplace(part);
      continue;
    }
    auto envelope = read_ws_envelope(part);
    if (!envelope) {
      detail::debug_line([&] {
        if (part.front() == '{') {
          return fmt::format("[ws] Failed to parse envelope: {} | raw: {}", envelope.error().message,
                             detail::first_chars(part, 300));
        }
        return fmt::format("[ws] Non-JSON frame part ({} chars): {}", part.size(), detail::first_chars(part, 200));
      });
      continue;
    }
    detail::debug_line([&] {
      return fmt::format("[ws] Got message type={} accountId={}", envelope->type, detail::raw_body(envelope->accountId));
    });
    out.messages.push_back(decode_ws_message(std::move(*envelope)));
  }
  return out;
}

}  // namespace orvane::dxtrade
