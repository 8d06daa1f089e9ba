/*
 * Keeps one role per thread; a thread that never calls set_thread_role() stays Plain, so both
 * queries answer false there.
 */
#include "runtime/thread_role.hpp"

namespace orvane::runtime {
namespace {
thread_local detail::ThreadRole current_role = detail::ThreadRole::Plain;
}

bool on_worker_thread() { return current_role == detail::ThreadRole::Worker; }
bool on_blocking_thread() { return current_role == detail::ThreadRole::Blocking; }

void detail::set_thread_role(ThreadRole role) { current_role = role; }

}  // namespace orvane::runtime
