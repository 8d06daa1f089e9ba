// Feeds arbitrary bytes to the readers of the market-data service's reply lines (the auth answer, a tunnel's
// service answer), however deep or malformed. Nothing may throw, crash or hang, and a line without the word it
// asks for is never accepted.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "depthscope/clients/service_commands.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view reply(reinterpret_cast<const char*>(data), size);
  if (orvane::depthscope::auth_reply_accepted(reply) && reply.find("\"ok\"") == std::string_view::npos) std::abort();
  if (orvane::depthscope::service_reply_accepted(reply) && reply.find("\"connected\"") == std::string_view::npos) {
    std::abort();
  }
  return 0;
}
