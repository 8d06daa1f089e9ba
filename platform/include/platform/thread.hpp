#pragma once
// Threads with what std::thread cannot give them: a chosen stack size, a name the debugger and `top` show.
#include <cstddef>
#include <functional>
#include <string_view>

namespace orvane::platform {

// Runs `fn` on a new thread with a stack of `stack_bytes` and waits for it; false when the thread cannot be made.
bool run_with_stack(std::size_t stack_bytes, const std::function<void()>& fn);

// Names the calling thread; the system may cut the name short (Linux keeps 15 bytes).
void set_current_thread_name(std::string_view name);

}  // namespace orvane::platform
