/*
 * Checks how a JSON message from a window is read as a typed operation or refused with an error
 * text. The read helper hands the message, the asking window's label and kGranted to
 * read_window_operation, then flattens either outcome into one string, so a table row can state
 * what it expects as plain text. The rows run as separate tests under the label "main"; the last
 * test varies the label instead.
 */
#include "window_operation.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvane::platform::webview {
namespace {

using nlohmann::json;

// The labels allowed to ask; "other" is left out so that it can be refused.
const std::vector<std::string> kGranted = {"main", "panel"};

// What the operation reads as: its name and values, or the error text.
std::string read(const json& message, const std::string& label = "main") {
  auto op = read_window_operation(message, label, kGranted);
  if (!op) return "error: " + op.error();
  // The return type is spelled out because some branches give a literal and others a built string.
  // Each operation type needs its own branch, since one without would reach the end with no value
  // returned.
  return std::visit(
      [](const auto& o) -> std::string {
        using T = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<T, window_op::SetTitle>) return "set_title " + o.title;
        if constexpr (std::is_same_v<T, window_op::SetSize>) {
          // The expected "640x480" also shows that the sizes are whole numbers: std::to_string
          // would write a double as 640.000000.
          return "set_size " + std::to_string(o.width) + "x" + std::to_string(o.height);
        }
        if constexpr (std::is_same_v<T, window_op::SetPosition>) {
          return "set_position " + std::to_string(o.x) + "," + std::to_string(o.y);
        }
        if constexpr (std::is_same_v<T, window_op::SetAlwaysOnTop>) return o.on ? "top on" : "top off";
        if constexpr (std::is_same_v<T, window_op::Title>) return "title";
        if constexpr (std::is_same_v<T, window_op::InnerSize>) return "inner_size";
        if constexpr (std::is_same_v<T, window_op::OuterPosition>) return "outer_position";
        if constexpr (std::is_same_v<T, window_op::ScaleFactor>) return "scale_factor";
      },
      *op);
}

// The name becomes part of the test's name, so it must be unique and made of letters, digits or
// underscores.
struct OperationCase {
  const char* name;
  const char* message;
  const char* read_as;
};

class WindowOperations : public ::testing::TestWithParam<OperationCase> {};

TEST_P(WindowOperations, Case) { EXPECT_EQ(read(json::parse(GetParam().message)), GetParam().read_as); }

// Fractions are cut, not rounded: 640.7 gives 640. Large values are clamped before they become
// integers, so 1e300 and 1e9 both give 1000000. A position may be negative, as -20 shows, but a
// size of 0 is an error, not raised to 1. A missing number reads the same as one of the wrong
// type, and an op that is not a text is reported with an empty name.
INSTANTIATE_TEST_SUITE_P(
    Checks, WindowOperations,
    ::testing::Values(
        OperationCase{"SetTitle", R"({"op":"set_title","title":"Orders"})", "set_title Orders"},
        OperationCase{"TitleNotText", R"({"op":"set_title","title":5})",
                      "error: window.set_title: title must be a text"},
        OperationCase{"SetSize", R"({"op":"set_size","width":640.7,"height":480})", "set_size 640x480"},
        OperationCase{"SizeNotNumber", R"({"op":"set_size","width":"wide","height":1})",
                      "error: window.set_size: width must be a number"},
        OperationCase{"SizeMissing", R"({"op":"set_size","width":1})",
                      "error: window.set_size: height must be a number"},
        OperationCase{"SizeZero", R"({"op":"set_size","width":0,"height":10})",
                      "error: window.set_size: width and height must be above 0"},
        OperationCase{"SizeClampedIntoInt", R"({"op":"set_size","width":1e300,"height":1})", "set_size 1000000x1"},
        OperationCase{"SetPosition", R"({"op":"set_position","x":-20,"y":1e9})", "set_position -20,1000000"},
        OperationCase{"PositionNotNumber", R"({"op":"set_position","x":null,"y":1})",
                      "error: window.set_position: x must be a number"},
        OperationCase{"AlwaysOnTop", R"({"op":"set_always_on_top","on":true})", "top on"},
        OperationCase{"AlwaysOnTopNotBoolean", R"({"op":"set_always_on_top","on":1})",
                      "error: window.set_always_on_top: on must be a boolean"},
        OperationCase{"InnerSize", R"({"op":"inner_size"})", "inner_size"},
        OperationCase{"OuterPosition", R"({"op":"outer_position"})", "outer_position"},
        OperationCase{"ScaleFactor", R"({"op":"scale_factor"})", "scale_factor"},
        OperationCase{"Title", R"({"op":"title"})", "title"},
        OperationCase{"Unknown", R"({"op":"maximise"})", "error: unknown window operation: maximise"},
        OperationCase{"OpNotText", R"({"op":["set_title"]})", "error: unknown window operation: "}),
    [](const auto& info) { return std::string(info.param.name); });

// The same valid message is sent under both labels, so only the label can cause the refusal. The
// error names the window and the operation it asked for.
TEST(WindowOperations, OnlyGrantedWindowsMayAsk) {
  EXPECT_EQ(read(json{{"op", "set_title"}, {"title", "x"}}, "panel"), "set_title x");
  EXPECT_EQ(read(json{{"op", "set_title"}, {"title", "x"}}, "other"), "error: window other is not allowed set_title");
}

}  // namespace
}  // namespace orvane::platform::webview
