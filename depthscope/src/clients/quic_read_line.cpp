/*
 * Reads a single newline-terminated text reply from a stream and returns it without the newline,
 * or an error if reading fails, the line grows too long or it is not valid UTF-8.
 */
#include "quic_read_line.hpp"

#include <array>

#include "runtime/text/utf8.hpp"

namespace orvane::depthscope::detail {

runtime::Task<runtime::Result<std::string, std::string>> read_line(net::quic::Stream& stream) {
  std::string line;
  // One byte per read, so nothing after the newline is taken from the stream.
  std::array<std::uint8_t, 1> byte{};
  for (;;) {
    auto got = co_await stream.read_exact(byte);
    if (!got) co_return runtime::unexpected("read_line failed: " + got.error());
    if (byte[0] == '\n') break;
    line.push_back(static_cast<char>(byte[0]));
    // A line of exactly the limit passes, as the newline is not counted.
    if (line.size() > kMaxReplyLine) co_return runtime::unexpected(std::string("Response too large"));
  }
  if (!runtime::text::is_valid_utf8(line)) co_return runtime::unexpected(std::string("invalid UTF-8 in reply line"));
  co_return line;
}

}  // namespace orvane::depthscope::detail
