#pragma once
// What kind of thread the caller runs on. Blocking calls (blocking_lock, blocking_send, blocking_join)
// assert that they are not on a worker thread: blocking one would stall every task queued behind it.

namespace orvane::runtime {

bool on_worker_thread();
bool on_blocking_thread();

namespace detail {
enum class ThreadRole { Plain, Worker, Blocking };
// Set once by the runtime for each thread it starts.
void set_thread_role(ThreadRole role);
}  // namespace detail

}  // namespace orvane::runtime
