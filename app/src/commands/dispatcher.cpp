/*
 * Routes a command by name to its handler and sees that the caller gets one answer. Handlers sit
 * at the same index as their entry in kCommands, so one lookup serves both. Registration fills a
 * slot once; invoke then hands the handler its context, arguments and a Reply. The Reply keeps the
 * answer function until it is called or destroyed, so a handler that drops it or throws still
 * answers, with an error.
 */
#include "app/commands/dispatcher.hpp"

#include <fmt/format.h>

#include <exception>

#include "app/desktop.hpp"

namespace orvane::app {

Reply& Reply::operator=(Reply&& other) noexcept {
  if (this != &other) {
    // An answer still owed here is sent as an error before it is overwritten; otherwise its caller
    // would never hear back.
    if (fn_) (*this)(runtime::unexpected(fmt::format("command {} ended without an answer", command_)));
    command_ = other.command_;
    fn_ = std::exchange(other.fn_, nullptr);
  }
  return *this;
}

Reply::~Reply() {
  if (fn_) (*this)(runtime::unexpected(fmt::format("command {} ended without an answer", command_)));
}

void Reply::operator()(Answer answer) {
  if (!fn_) return;
  // Emptied before the call, so that a second call, the destructor or a re-entrant use from within
  // fn finds nothing left to send.
  auto fn = std::exchange(fn_, nullptr);
  fn(std::move(answer));
}

std::string command_not_found(std::string_view command) {
  return fmt::format("command {} not found", command);
}

runtime::Result<std::shared_ptr<core::EventSink>, std::string> event_sink_of(const CommandContext& ctx) {
  // A managed EventSink wins; the Desktop serves as the sink only when there is none.
  if (auto sink = ctx.state<core::EventSink>()) return sink;
  if (auto desktop = ctx.state<Desktop>()) return std::shared_ptr<core::EventSink>(std::move(desktop));
  return runtime::unexpected(std::string("state not managed for command `") + std::string(ctx.command()) + "`");
}

std::string detail::body_failed(std::string_view command, const std::exception& e) {
  return fmt::format("command {} failed: {}", command, e.what());
}

Dispatcher::Dispatcher() = default;
Dispatcher::Dispatcher(runtime::Runtime& runtime) : runtime_(&runtime) {}

namespace {
std::size_t find_command(std::string_view name) {
  for (std::size_t i = 0; i < kCommands.size(); ++i) {
    if (kCommands[i].name == name) return i;
  }
  // The table's size means not found, so test for it before indexing handlers_.
  return kCommands.size();
}
}  // namespace

bool Dispatcher::invoke(std::string_view command, nlohmann::json args, std::string window_label, AnswerFn answer) {
  const std::size_t i = find_command(command);
  // A listed command without a handler answers just like an unknown name.
  if (i == kCommands.size() || !handlers_[i]) {
    if (answer) answer(runtime::unexpected(command_not_found(command)));
    return false;
  }
  // Taken from the table, since the characters behind command belong to the caller and may be gone
  // when a task answers later.
  const std::string_view name = kCommands[i].name;
  // An exception from a raw handler has already answered through the reply it unwound; it must not reach the
  // window layer's event loop.
  try {
    handlers_[i](CommandContext(name, std::move(window_label), state_), std::move(args),
                 Reply(name, std::move(answer)));
  } catch (...) {
  }
  return true;
}

runtime::Result<void, std::string> Dispatcher::register_command(std::string_view name, Runs runs, Handler handler) {
  const std::size_t i = find_command(name);
  if (i == kCommands.size()) return runtime::unexpected(fmt::format("no command named {}", name));
  if (kCommands[i].runs != runs) {
    return runtime::unexpected(
        fmt::format("command {} runs {}", name, kCommands[i].runs == Runs::task ? "as a task" : "inline"));
  }
  if (runs == Runs::task && runtime_ == nullptr) {
    return runtime::unexpected(fmt::format("command {} needs a runtime to run as a task", name));
  }
  if (handlers_[i]) return runtime::unexpected(fmt::format("command {} registered twice", name));
  if (!handler) return runtime::unexpected(fmt::format("command {} has no handler", name));
  handlers_[i] = std::move(handler);
  return {};
}

bool Dispatcher::is_registered(std::string_view name) const {
  const std::size_t i = find_command(name);
  return i < kCommands.size() && static_cast<bool>(handlers_[i]);
}

}  // namespace orvane::app
