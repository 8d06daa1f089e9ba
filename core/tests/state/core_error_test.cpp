/*
 * Builds errors through the factory functions and the live account guard's own type, then compares
 * the whole rendered text, so a changed prefix or wording fails here. The same table also serves
 * two checks on which variant an error holds.
 */
#include "core/state/core_error.hpp"

#include <gtest/gtest.h>

namespace orvane::core {
namespace {

TEST(CoreError, RendersEachVariantsText) {
  const struct {
    CoreError error;
    const char* text;
  } cases[] = {
      {CoreError::config("IBKR client disconnected"), "config error: IBKR client disconnected"},
      {CoreError::login("bad password"), "login failed: bad password"},
      {CoreError::http("503 Service Unavailable"), "HTTP error: 503 Service Unavailable"},
      {CoreError::websocket("closed"), "WebSocket error: closed"},
      {CoreError::json_error(json::ReadError{"missing field `x`"}), "JSON error: missing field `x`"},
      {CoreError::io_error(std::make_error_code(std::errc::no_such_file_or_directory)),
       "IO error: No such file or directory"},
      {CoreError::LiveAccountGuard{"U123", std::nullopt},
       "live account guard: account U123 is not a paper account (paperMoney=None). Set allow_live = true to "
       "trade on live accounts."},
      {CoreError::LiveAccountGuard{"U123", false},
       "live account guard: account U123 is not a paper account (paperMoney=Some(false)). Set allow_live = "
       "true to trade on live accounts."},
      {CoreError::LiveAccountGuard{"U9", true},
       "live account guard: account U9 is not a paper account (paperMoney=Some(true)). Set allow_live = true "
       "to trade on live accounts."},
      // A refusal reads as the sentence it is.
      {CoreError::refused("it was placed in TWS by hand: cancel it in TWS"),
       "it was placed in TWS by hand: cancel it in TWS"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.to_string(), c.text);
  // Row 0 came from config(), so the factory must have stored the Config type as well as giving
  // the right text.
  EXPECT_TRUE(cases[0].error.is<CoreError::Config>());
  // Row 6 is the first of the three guard rows. It ties the guard to position 6 in the variant, so
  // reordering the variant's types fails here.
  EXPECT_EQ(cases[6].error.value.index(), 6u);
}

}  // namespace
}  // namespace orvane::core
