#include "app/trading/order_logger.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "app/desktop.hpp"
#include "app/trading/order_log_db.hpp"
#include "core/state/record_json.hpp"
#include "platform/thread.hpp"

namespace orvane::app {

namespace detail {

// How far one logger has got, so that the exit path can wait for the queue without holding a sender (which
// would keep the logger alive past its last real sender).
struct OrderLoggerProgress {
  std::atomic<std::uint64_t> sent{0};
  std::mutex mutex;
  std::condition_variable changed;
  std::uint64_t handled = 0;  // messages taken off the channel and finished with
  bool ended = false;
};

struct OrderLogSenderAccess {
  static OrderLogSender make(runtime::UnboundedSender<OrderLogMessage> tx,
                             std::shared_ptr<OrderLoggerProgress> progress) {
    return OrderLogSender(std::move(tx), std::move(progress));
  }
};

}  // namespace detail

namespace {

using detail::OrderLoggerProgress;

// Below the desktop's default exit limit (5 s), so that the drain ends on its own terms and says so.
constexpr std::chrono::milliseconds kExitDrainLimit{4000};

struct Registry {
  std::mutex mutex;
  std::vector<std::shared_ptr<OrderLoggerProgress>> running;
};

// Never destroyed: a detached logger may still touch it while the process runs its exit handlers.
Registry& registry() {
  static auto* r = new Registry;
  return *r;
}

void add_running(const std::shared_ptr<OrderLoggerProgress>& progress) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.running.push_back(progress);
}

void remove_running(const std::shared_ptr<OrderLoggerProgress>& progress) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  std::erase(r.running, progress);
}

void write_stderr_line(std::string_view line) {
  std::string whole(line);
  whole += '\n';
  // One write per line, so that lines of other threads do not cut into it.
  std::fwrite(whole.data(), 1, whole.size(), stderr);
  std::fflush(stderr);
}

// What the log last wrote for each order id and version. A DXtrade server pushes an account's whole order list
// with every change, so each push would write every order of the session again, one commit per row: at a few
// hundred orders the writes fall behind the pushes, and the queue of whole lists waiting for them grows without
// end (and is lost when the window closes). A state the log already holds, word for word, is not written again
// that day: the session's orders are read back by the UTC day of their last write, so each day's first push
// writes every order it lists once more.
class WrittenStates {
 public:
  // False when the row (order id, version) holds exactly this text for this account already, written today.
  bool is_new(const OrderLogBatch& batch, const core::Order& order, std::string_view raw_json) {
    if (!order.orderId || !order.version) return true;  // such a row never replaces another: each write counts
    const auto today = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());
    if (today != day_) {
      written_.clear();
      day_ = today;
    }
    const std::string key = *order.orderId + '\x1f' + std::to_string(*order.version);
    const Written now{std::hash<std::string_view>{}(batch.account_id) ^ std::hash<std::string_view>{}(raw_json),
                      raw_json.size()};
    const auto [it, inserted] = written_.try_emplace(key, now);
    if (inserted) return true;
    if (it->second == now) return false;
    it->second = now;
    return true;
  }
  // A row that could not be written must be tried again when its state comes next.
  void forget(const core::Order& order) {
    if (order.orderId && order.version) written_.erase(*order.orderId + '\x1f' + std::to_string(*order.version));
  }

 private:
  struct Written {
    std::size_t hash;
    std::size_t size;
    bool operator==(const Written&) const = default;
  };
  std::unordered_map<std::string, Written> written_;
  std::chrono::sys_days day_{};
};

void write_batch(SqliteDb& db, const OrderLogBatch& batch, WrittenStates& written, const OrderLogLineSink& line) {
  auto insert = db.prepare_cached(kInsertOrderSql);
  if (!insert) {
    line(fmt::format("[order-logger] insert error: {}", insert.error().message));
    return;
  }
  std::string raw_json;
  for (const auto& order : batch.orders) {
    raw_json.clear();
    core::append_json(raw_json, order);
    if (!written.is_new(batch, order, raw_json)) continue;
    auto inserted = insert_order_row(**insert, order_log_row(batch.account_id, order, raw_json));
    if (!inserted) {
      written.forget(order);
      // Each row has committed on its own; the rest of this batch is given up, not the logger.
      line(fmt::format("[order-logger] insert error: {}", inserted.error().message));
      return;
    }
  }
}

void finish(OrderLoggerProgress& progress, bool ended) {
  {
    std::lock_guard lock(progress.mutex);
    if (ended) {
      progress.ended = true;
    } else {
      ++progress.handled;
    }
  }
  progress.changed.notify_all();
}

void order_logger_thread(runtime::UnboundedReceiver<OrderLogMessage> rx, std::filesystem::path db_path,
                         OrderLogLineSink line, std::shared_ptr<OrderLoggerProgress> progress,
                         std::promise<runtime::Result<void, std::string>> ready) {
  platform::set_current_thread_name("order-logger");
  auto db = open_order_log_for_writing(db_path);
  if (!db) {
    line(fmt::format("[order-logger] thread error: {}", db.error()));
    finish(*progress, true);
    ready.set_value(runtime::unexpected(db.error()));
    return;
  }
  add_running(progress);
  line(fmt::format("[order-logger] started, db={}", db_path.string()));
  ready.set_value({});

  WrittenStates written;
  for (;;) {
    auto message = rx.blocking_recv();
    if (!message || std::holds_alternative<OrderLogStop>(*message)) break;
    try {
      write_batch(*db, std::get<OrderLogBatch>(*message), written, line);
    } catch (const std::exception& e) {
      // Only allocation can throw here; losing one batch beats taking the workstation down.
      line(fmt::format("[order-logger] insert error: {}", e.what()));
    }
    finish(*progress, false);
  }
  // Whatever is sent from now on fails at the sender instead of queueing for nobody.
  rx.close();
  line("[order-logger] shutting down");
  { auto closing = std::move(*db); }
  finish(*progress, true);
  remove_running(progress);
}

}  // namespace

bool OrderLogSender::send(OrderLogMessage message) const {
  if (!progress_) return false;
  // Counted before it is queued, so that a drain that starts now waits for it.
  progress_->sent.fetch_add(1, std::memory_order_relaxed);
  return static_cast<bool>(tx_.send(std::move(message)));
}

void log_orders(const OrderLogSender& sender, std::string_view account_id, const std::vector<core::Order>& orders) {
  if (orders.empty()) return;
  (void)sender.send(OrderLogBatch{std::string(account_id), orders});
}

void stop_order_logger(const OrderLogSender& sender) {
  (void)sender.send(OrderLogStop{});
}

runtime::Result<OrderLogSender, std::string> start_order_logger(std::filesystem::path db_path, OrderLogLineSink sink) {
  if (!sink) sink = write_stderr_line;
  auto [tx, rx] = runtime::unbounded_channel<OrderLogMessage>();
  auto progress = std::make_shared<OrderLoggerProgress>();
  std::promise<runtime::Result<void, std::string>> ready;
  auto setup = ready.get_future();
  try {
    std::thread(order_logger_thread, std::move(rx), std::move(db_path), std::move(sink), progress, std::move(ready))
        .detach();
  } catch (const std::system_error& e) {
    return runtime::unexpected(fmt::format("Failed to spawn order-logger thread: {}", e.code().message()));
  }
  if (auto r = setup.get(); !r) return runtime::unexpected(std::move(r).error());
  return detail::OrderLogSenderAccess::make(std::move(tx), std::move(progress));
}

bool drain_order_loggers(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::vector<std::shared_ptr<OrderLoggerProgress>> loggers;
  {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    loggers = r.running;
  }
  bool caught_up = true;
  for (const auto& p : loggers) {
    const auto target = p->sent.load(std::memory_order_relaxed);
    std::unique_lock lock(p->mutex);
    caught_up = p->changed.wait_until(lock, deadline, [&] { return p->ended || p->handled >= target; }) && caught_up;
  }
  return caught_up;
}

void add_order_log_exit_hook(Desktop& desktop) {
  desktop.add_exit_hook("order-log drain", [] {
    if (!drain_order_loggers(kExitDrainLimit)) {
      write_stderr_line("[order-logger] exit: queued orders not all written in time");
    }
  });
}

std::size_t running_order_logger_count() {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  return r.running.size();
}

}  // namespace orvane::app
