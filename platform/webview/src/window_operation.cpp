/*
 * Turns a page's JSON message into one typed WindowOperation, or into the text that tells the page
 * why not. The window's label is looked up in the granted list before the operation is judged, so
 * a window outside it is refused whether or not the operation exists. The name then picks a
 * branch, which checks the fields it needs and builds its struct; names without fields are matched
 * last, and what is left over is unknown.
 */
#include "window_operation.hpp"

#include <algorithm>

#include "page_message.hpp"

namespace orvane::platform::webview {

runtime::Result<WindowOperation, std::string> read_window_operation(const nlohmann::json& message,
                                                                    std::string_view label,
                                                                    std::span<const std::string> granted) {
  const std::string op = text_field(message, "op");
  if (std::find(granted.begin(), granted.end(), label) == granted.end()) {
    return runtime::unexpected("window " + std::string(label) + " is not allowed " + op);
  }
  std::string error;
  // On false the reason is in error, which the calling branch moves into its answer. Integers and
  // fractions both pass, and a fraction is cut towards zero: 12.7 gives 12.
  auto number = [&](const char* name, int& out) {
    const auto it = message.find(name);
    if (it == message.end() || !it->is_number()) {
      error = "window." + op + ": " + name + " must be a number";
      return false;
    }
    // Far beyond any screen, and within int.
    out = static_cast<int>(std::clamp(it->get<double>(), -1e6, 1e6));
    return true;
  };
  if (op == "set_title") {
    const auto it = message.find("title");
    if (it == message.end() || !it->is_string()) {
      return runtime::unexpected(std::string("window.set_title: title must be a text"));
    }
    return window_op::SetTitle{it->get<std::string>()};
  }
  if (op == "set_size") {
    int width = 0, height = 0;
    if (!number("width", width) || !number("height", height)) return runtime::unexpected(std::move(error));
    // Checked after the conversion, so a width of 0.5, which has become 0, is refused too.
    if (width <= 0 || height <= 0) {
      return runtime::unexpected(std::string("window.set_size: width and height must be above 0"));
    }
    return window_op::SetSize{width, height};
  }
  if (op == "set_position") {
    int x = 0, y = 0;
    if (!number("x", x) || !number("y", y)) return runtime::unexpected(std::move(error));
    return window_op::SetPosition{x, y};
  }
  if (op == "set_always_on_top") {
    const auto it = message.find("on");
    if (it == message.end() || !it->is_boolean()) {
      return runtime::unexpected(std::string("window.set_always_on_top: on must be a boolean"));
    }
    return window_op::SetAlwaysOnTop{it->get<bool>()};
  }
  if (op == "inner_size") return window_op::InnerSize{};
  if (op == "outer_position") return window_op::OuterPosition{};
  if (op == "scale_factor") return window_op::ScaleFactor{};
  if (op == "title") return window_op::Title{};
  return runtime::unexpected("unknown window operation: " + op);
}

}  // namespace orvane::platform::webview
