/*
 * Turns a CoreError into one line of text by visiting the variant it holds.
 */
#include "core/state/core_error.hpp"

#include <fmt/format.h>

namespace orvane::core {
namespace {

// One overload for each kind of error; std::visit does not compile when a kind has none, so a new
// kind needs its text here.
struct Text {
  std::string operator()(const CoreError::Config& e) const { return "config error: " + e.message; }
  std::string operator()(const CoreError::Login& e) const { return "login failed: " + e.message; }
  std::string operator()(const CoreError::Http& e) const { return "HTTP error: " + e.message; }
  std::string operator()(const CoreError::WebSocket& e) const { return "WebSocket error: " + e.message; }
  std::string operator()(const CoreError::Json& e) const { return "JSON error: " + e.message; }
  std::string operator()(const CoreError::Io& e) const { return "IO error: " + e.message; }
  // Passed on without a prefix, so the message must make sense alone.
  std::string operator()(const CoreError::Refused& e) const { return e.message; }
  std::string operator()(const CoreError::LiveAccountGuard& e) const {
    // Keeps an unknown flag apart from a false one: unset prints None, false prints Some(false).
    const char* flag = !e.paper_money ? "None" : *e.paper_money ? "Some(true)" : "Some(false)";
    return fmt::format(
        "live account guard: account {} is not a paper account (paperMoney={}). Set allow_live = true to trade "
        "on live accounts.",
        e.account, flag);
  }
};

}  // namespace

std::string CoreError::to_string() const { return std::visit(Text{}, value); }

}  // namespace orvane::core
