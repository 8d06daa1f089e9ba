#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <limits>
#include <string>
#include <utility>

#include "depthscope/clients/ibkr_market_data.hpp"
#include "log_target.hpp"

namespace orvane::depthscope {

namespace {

constexpr std::uint16_t kDefaultGatewayPort = 4001;
constexpr int kAttempts = 10;

// What a gateway refusing the client id looks like: error 326 or its text, or the socket closed in the
// middle of the handshake, which is how some gateways turn a taken id away.
bool is_id_refusal(const std::string& text) {
  return text.find("326") != std::string::npos || text.find("already in use") != std::string::npos ||
         text.find("early eof") != std::string::npos;
}

}  // namespace

runtime::Task<runtime::Result<TwsClientRef, IbkrError>> connect_ibkr(runtime::Runtime& rt, ClientConfig config,
                                                                     std::chrono::milliseconds handshake_limit) {
  const auto log = detail::log_target("depthscope::ibkr");
  const std::string address =
      fmt::format("{}:{}", config.ibkr_host_or_default(), config.ibkr_port.value_or(kDefaultGatewayPort));
  const std::int32_t base = config.ibkr_client_id;
  for (int i = 0; i < kAttempts; ++i) {
    const std::int32_t client_id = base + i;
    const std::string suffix = i == 0 ? std::string() : fmt::format(", retry {}/{}", i + 1, kAttempts);
    log->info("Connecting to IBKR at {} (client_id={}{})", address, client_id, suffix);
    net::tws::ConnectOptions options;
    options.handshake_timeout = handshake_limit;
    // The TWS client's connect blocks; named before the co_await (see runtime/task.hpp).
    auto job = [address, client_id, options] { return net::tws::TwsClient::connect(address, client_id, options); };
    auto handle = rt.spawn_blocking(std::move(job));
    auto joined = co_await handle.join();
    if (!joined) co_return runtime::unexpected(IbkrError{joined.error().to_string()});
    auto& connected = *joined;
    if (connected) {
      if (i > 0) log->warn("Connected with alternate client_id={} (original {} was in use)", client_id, base);
      log->info("Connected to IBKR at {}", address);
      co_return std::move(*connected);
    }
    std::string text = std::move(connected.error().text);
    const bool next_id_exists = client_id < std::numeric_limits<std::int32_t>::max();
    if (!is_id_refusal(text) || i == kAttempts - 1 || !next_id_exists) co_return runtime::unexpected(IbkrError{std::move(text)});
    log->warn("Client ID {} in use, trying {}", client_id, client_id + 1);
  }
  co_return runtime::unexpected(IbkrError{"no connect attempt made"});
}

}  // namespace orvane::depthscope
