/*
 * Hands work and termination signals to the GLib main loop as sources. Each source owns a heap box
 * holding what its callback needs, and the destroy notify deletes that box.
 */
#include "main_loop.gtk.hpp"

#include <glib-unix.h>
#include <glib.h>

#include <csignal>
#include <memory>
#include <utility>

namespace orvane::platform::webview {
namespace {

using Task = std::function<void()>;

// GLib frees what it was handed through the destroy notify, whether the source ran or was removed unrun.
template <class T>
void destroy(gpointer data) {
  delete static_cast<T*>(data);
}

}  // namespace

void post_to_loop(std::function<void()> fn) {
  auto boxed = std::make_unique<Task>(std::move(fn));
  // Default priority runs ahead of GLib's usual idle priority, so redraws cannot hold posted work
  // back.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<Task*>(data))();
        return G_SOURCE_REMOVE;
      },
      boxed.release(), destroy<Task>);
}

void on_termination_signals(std::function<void(int)> handler) {
  using Delivery = std::pair<std::shared_ptr<std::function<void(int)>>, int>;
  // All three sources share this one handler, so state it keeps from SIGINT is still there on
  // SIGTERM.
  auto shared = std::make_shared<std::function<void(int)>>(std::move(handler));
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    auto delivery = std::make_unique<Delivery>(shared, signal);
    g_unix_signal_add_full(
        G_PRIORITY_HIGH, signal,
        [](gpointer data) -> gboolean {
          auto* d = static_cast<Delivery*>(data);
          if (*d->first) (*d->first)(d->second);
          return G_SOURCE_CONTINUE;
        },
        delivery.release(), destroy<Delivery>);
  }
}

}  // namespace orvane::platform::webview
