/*
 * Runs the test commands on detached threads, so their waits never hold up the event loop. invoke
 * moves the call's arguments and its reply into a new thread, which picks the body by name and
 * answers through that reply. The log command's threads share one OrderLog, held by shared pointer
 * because a thread may outlive the AutomationCommands object that started it.
 */
#include "shell/automation_commands.hpp"

#include <chrono>
#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "app/trading/order_log_db.hpp"
#include "app/trading/order_logger.hpp"
#include "core/config/config_dir.hpp"
#include "core/json/strict_reader.hpp"
#include "core/state/record_json.hpp"

namespace orvane::app {

namespace {
constexpr std::string_view kLogOrders = "automation_log_orders";
constexpr std::string_view kLateAnswer = "automation_late_answer";
constexpr std::int64_t kLongestDelayMs = 60000;
}  // namespace

// The mutex guards the sender, which stays empty until a logger has started.
struct AutomationCommands::OrderLog {
  std::mutex mutex;
  std::optional<OrderLogSender> sender;
};

namespace {

platform::webview::Answer log_orders_command(AutomationCommands::OrderLog& log, const nlohmann::json& args) {
  // contains is false for anything but an object, so the lookups below run only on an object.
  if (!args.contains("accountId") || !args["accountId"].is_string()) {
    return runtime::unexpected(std::string("accountId: a text"));
  }
  const std::string account_id = args["accountId"].get<std::string>();
  auto orders = core::json::list_of(core::read_order)(args.value("orders", nlohmann::json()));
  if (!orders) return runtime::unexpected("orders: " + std::move(orders).error().message);

  const auto dir = core::config_dir();
  if (!dir) return runtime::unexpected(std::string("no configuration folder"));
  const auto db_path = *dir / kOrderLogFileName;
  // Held across the start, so two first calls at once make one logger: the second waits and finds
  // the sender set. A failed start leaves it empty, and the next call tries again.
  std::lock_guard lock(log.mutex);
  if (!log.sender) {
    auto started = start_order_logger(db_path);
    if (!started) return runtime::unexpected(std::move(started).error());
    log.sender = std::move(*started);
  }
  log_orders(*log.sender, account_id, *orders);
  return nlohmann::ordered_json(db_path.string());
}

platform::webview::Answer late_answer_command(const nlohmann::json& args) {
  const auto delay = args.find("delayMs");
  // 60000 passes, while 60001, -1 and 1.5 are refused. An unsigned value too large for int64, such
  // as 18446744073709551615, converts to -1 and is refused as well.
  if (delay == args.end() || !delay->is_number_integer() || delay->get<std::int64_t>() < 0 ||
      delay->get<std::int64_t>() > kLongestDelayMs) {
    return runtime::unexpected(std::string("delayMs: a whole number of milliseconds from 0 to 60000"));
  }
  const auto ms = delay->get<std::int64_t>();
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  return nlohmann::ordered_json(ms);
}

}  // namespace

AutomationCommands::AutomationCommands() : order_log_(std::make_shared<OrderLog>()) {}
AutomationCommands::~AutomationCommands() = default;

bool AutomationCommands::names(std::string_view command) {
  return command == kLogOrders || command == kLateAnswer;
}

void AutomationCommands::invoke(platform::webview::Call call, platform::webview::Reply reply) {
  // The logger's setup may wait on the database's lock, and a late answer waits by design; the event loop waits
  // with neither.
  try {
    std::thread([log = order_log_, command = std::move(call.command), args = std::move(call.args),
                 reply = std::move(reply)] {
      // A name other than the late answer's runs the log command, so the caller checks names()
      // first.
      reply(command == kLateAnswer ? late_answer_command(args) : log_orders_command(*log, args));
    }).detach();
  } catch (const std::system_error&) {
    // The reply went with the thread that never started, and answered the page with an error.
  }
}

}  // namespace orvane::app
