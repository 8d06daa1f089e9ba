#pragma once
// The operations a page may ask of its own window ({kind: "window", op, ...}), checked before any window is
// touched. Sizes and positions are physical pixels, as the page sees them.
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "runtime/result.hpp"

namespace orvane::platform::webview::window_op {

struct SetTitle {
  std::string title;
};
struct Title {};
struct SetSize {
  int width;  // above 0
  int height;
};
struct InnerSize {};
struct SetPosition {
  int x;
  int y;
};
struct OuterPosition {};
struct SetAlwaysOnTop {
  bool on;
};
struct ScaleFactor {};

}  // namespace orvane::platform::webview::window_op

namespace orvane::platform::webview {

using WindowOperation =
    std::variant<window_op::SetTitle, window_op::Title, window_op::SetSize, window_op::InnerSize,
                 window_op::SetPosition, window_op::OuterPosition, window_op::SetAlwaysOnTop, window_op::ScaleFactor>;

// The operation `message` asks of the window labelled `label`; only windows in `granted` may ask at all. The
// error is the page's answer.
runtime::Result<WindowOperation, std::string> read_window_operation(const nlohmann::json& message,
                                                                    std::string_view label,
                                                                    std::span<const std::string> granted);

}  // namespace orvane::platform::webview
