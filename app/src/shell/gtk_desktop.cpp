/*
 * Maps the Desktop interface onto the platform's application and carries out the exit itself. exit
 * takes effect once: it copies the hooks and posts to the event loop, where the windows are hidden
 * and finish_exit starts two threads, one running the hooks and one waiting for them. When the
 * hooks are done or the time limit has passed, the waiting thread posts the last step, which
 * destroys the windows and quits. This object must live until that step has run.
 */
#include "shell/gtk_desktop.hpp"

#include <condition_variable>
#include <exception>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "app/logger.hpp"

namespace orvane::app {

void GtkDesktop::emit(std::string_view event, nlohmann::ordered_json payload, std::string_view target) {
  app_.emit(event, payload, target);
}

bool GtkDesktop::has_window(std::string_view label) const { return app_.has_window(label); }

WindowResult GtkDesktop::create_window(const WindowSpec& spec) {
  // Copied field by field: a field added to WindowSpec has no effect on the window until it is
  // named here too.
  return app_.create_window({.label = spec.label, .page = spec.page, .title = spec.title, .width = spec.width,
                             .height = spec.height, .min_width = spec.min_width, .min_height = spec.min_height,
                             .resizable = spec.resizable, .always_on_top = spec.always_on_top});
}

WindowResult GtkDesktop::show_window(std::string_view label) { return app_.show_window(label); }
WindowResult GtkDesktop::hide_window(std::string_view label) { return app_.hide_window(label); }
WindowResult GtkDesktop::focus_window(std::string_view label) { return app_.focus_window(label); }
WindowResult GtkDesktop::set_always_on_top(std::string_view label, bool on) {
  return app_.set_always_on_top(label, on);
}

WindowResult GtkDesktop::on_close_requested(std::string_view label, CloseRequestHandler handler) {
  return app_.set_close_handler(label, [handler = std::move(handler)] {
    // Translates between two enums of the same meaning; an answer other than keep lets the window
    // close.
    return handler() == CloseDecision::keep ? platform::webview::CloseDecision::keep
                                            : platform::webview::CloseDecision::close;
  });
}

void GtkDesktop::add_exit_hook(std::string name, std::function<void()> hook) {
  std::lock_guard lock(mutex_);
  hooks_.push_back({std::move(name), std::move(hook)});
}

void GtkDesktop::exit(int code) {
  // Only the first call goes on, so a later call changes neither the exit code nor the hooks
  // already copied.
  if (exiting_.exchange(true)) return;
  std::vector<Hook> hooks;
  {
    std::lock_guard lock(mutex_);
    // The copy is taken at the call, not when the posted step runs, so a hook added in between is
    // not run.
    hooks = hooks_;
  }
  app_.post([this, code, hooks = std::move(hooks)]() mutable {
    // The windows go at once; the hooks run behind them, the event loop still answering what they post.
    app_.hide_all_windows();
    finish_exit(code, std::move(hooks));
  });
}

void GtkDesktop::finish_exit(int code, std::vector<Hook> hooks) {
  struct Progress {
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t done = 0;
  };
  // Owned by both threads, since either may end last: a stuck hook outlives the wait.
  auto progress = std::make_shared<Progress>();
  const std::size_t count = hooks.size();
  std::vector<std::string> names;
  // Taken before the hooks move into their thread, because the waiting thread needs the names for
  // its message.
  for (const Hook& hook : hooks) names.push_back(hook.name);
  // The hooks run on a thread of their own that a stuck hook may keep: the process ends without it.
  std::thread([progress, hooks = std::move(hooks)] {
    for (const Hook& hook : hooks) {
      try {
        hook.run();
      } catch (const std::exception& e) {
        log_error(fmt::format("exit hook {} failed: {}", hook.name, e.what()));
      }
      // Reached after a caught exception as well, so a hook that failed counts as done and the
      // next one still runs.
      std::lock_guard lock(progress->mutex);
      ++progress->done;
      progress->changed.notify_all();
    }
  }).detach();
  // The wait has its own thread because finish_exit runs on the event loop, which must stay free
  // for what the hooks post to it.
  std::thread([this, code, progress, count, names = std::move(names)] {
    std::unique_lock lock(progress->mutex);
    if (!progress->changed.wait_for(lock, exit_time_limit_, [&] { return progress->done == count; })) {
      // The wait failed, so done is below count and is the index of the hook still running: with
      // three hooks and done at 1, the second is named.
      log_error(fmt::format("exit hook {} did not finish within {} ms; exiting without it", names[progress->done],
                            exit_time_limit_.count()));
    }
    lock.unlock();
    app_.post([this, code] {
      app_.destroy_all_windows();
      app_.quit(code);
    });
  }).detach();
}

}  // namespace orvane::app
