#pragma once
#include <string>

#include "net/quic/connection.hpp"
#include "runtime/result.hpp"
#include "runtime/task.hpp"

namespace orvane::depthscope::detail {

inline constexpr std::size_t kMaxReplyLine = 4096;

// One reply line, read a byte at a time so that nothing after its line feed is taken from the stream:
// the bytes that follow belong to whoever reads next. The line feed is not kept; nothing else is trimmed.
runtime::Task<runtime::Result<std::string, std::string>> read_line(net::quic::Stream& stream);

}  // namespace orvane::depthscope::detail
