// Feeds arbitrary bytes to the shell as the body of a page's call, read the way the loop thread reads one: the
// key check, the message's kind, an invoke's arguments handed on, a window operation checked. The key is "k",
// so the seeds reach past it. Whatever is read is written out again, as an answer or a command would. Nothing
// may throw, crash or hang, however deep or large the body.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "page_message.hpp"
#include "window_operation.hpp"

namespace webview = orvane::platform::webview;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto message = webview::read_keyed_message(body, "k");
  if (!message) return 0;
  webview::PageMessage read = webview::read_page_message(*message);
  if (auto* invoke = std::get_if<webview::InvokeMessage>(&read)) {
    const nlohmann::json copy = invoke->args;
    (void)(copy == invoke->args);
    (void)invoke->args.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } else if (auto* window = std::get_if<webview::WindowMessage>(&read)) {
    const std::string granted[] = {"main"};
    (void)webview::read_window_operation(window->message, "main", granted);
  }
  return 0;
}
