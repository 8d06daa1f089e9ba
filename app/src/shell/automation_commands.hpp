#pragma once
// Commands that exist only while WebKitWebDriver may drive the windows (ORVANE_AUTOMATION=1, for tests only):
// they let a test of the real program put it into states that otherwise need a live broker. They are answered
// by the desktop before the dispatcher sees the call, so they are not front-end commands; a normal run never
// makes this object, and no page can reach them.
//
// automation_log_orders {accountId, orders}: hands `orders` (Order JSON objects) to an order logger on
// "orders.db" in the configuration folder, as a broker connection's refresh would. The first call starts that
// logger and answers once its database is set up; an empty list then sends nothing. The logger lives until the
// process ends and is never sent a stop, as when "main" closes during a connection. Answers the database's
// path.
//
// automation_late_answer {delayMs}: answers delayMs (0 to 60000) after that many milliseconds, from a thread of
// its own, as a slow broker call or a connect that waits out a handshake limit would.
#include <memory>
#include <string_view>

#include "webview/application.hpp"

namespace orvane::app {

class AutomationCommands {
 public:
  AutomationCommands();
  ~AutomationCommands();
  AutomationCommands(const AutomationCommands&) = delete;
  AutomationCommands& operator=(const AutomationCommands&) = delete;

  static bool names(std::string_view command);
  // Event-loop thread; answers from a thread of its own.
  void invoke(platform::webview::Call call, platform::webview::Reply reply);

  struct OrderLog;

 private:
  std::shared_ptr<OrderLog> order_log_;
};

}  // namespace orvane::app
