#include "shell/automation_commands.hpp"

#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/trading/order_log_db.hpp"
#include "app/trading/order_logger.hpp"
#include "core/config/config_dir.hpp"
#include "core/json/strict_reader.hpp"
#include "core/state/record_json.hpp"

namespace orvane::app {

namespace {
constexpr std::string_view kLogOrders = "automation_log_orders";
}  // namespace

struct AutomationCommands::OrderLog {
  std::mutex mutex;
  std::optional<OrderLogSender> sender;
};

namespace {

platform::webview::Answer log_orders_command(AutomationCommands::OrderLog& log, const nlohmann::json& args) {
  if (!args.contains("accountId") || !args["accountId"].is_string()) {
    return runtime::unexpected(std::string("accountId: a text"));
  }
  const std::string account_id = args["accountId"].get<std::string>();
  auto orders = core::json::list_of(core::read_order)(args.value("orders", nlohmann::json()));
  if (!orders) return runtime::unexpected("orders: " + std::move(orders).error().message);

  const auto dir = core::config_dir();
  if (!dir) return runtime::unexpected(std::string("no configuration folder"));
  const auto db_path = *dir / kOrderLogFileName;
  std::lock_guard lock(log.mutex);
  if (!log.sender) {
    auto started = start_order_logger(db_path);
    if (!started) return runtime::unexpected(std::move(started).error());
    log.sender = std::move(*started);
  }
  log_orders(*log.sender, account_id, *orders);
  return nlohmann::ordered_json(db_path.string());
}

}  // namespace

AutomationCommands::AutomationCommands() : order_log_(std::make_shared<OrderLog>()) {}
AutomationCommands::~AutomationCommands() = default;

bool AutomationCommands::names(std::string_view command) {
  return command == kLogOrders;
}

void AutomationCommands::invoke(platform::webview::Call call, platform::webview::Reply reply) {
  // The logger's setup may wait on the database's lock; the event loop does not wait with it.
  try {
    std::thread([log = order_log_, args = std::move(call.args), reply = std::move(reply)] {
      reply(log_orders_command(*log, args));
    }).detach();
  } catch (const std::system_error&) {
    // The reply went with the thread that never started, and answered the page with an error.
  }
}

}  // namespace orvane::app
