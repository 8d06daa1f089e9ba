/*
 * Checks, before an order is sent, that the broker is still on the account the order was made for,
 * and words the refusal if not.
 */
#include "core/state/order_request.hpp"

#include <fmt/format.h>

namespace orvane::core {

std::optional<CoreError> account_left(const OrderRequest& order, const std::optional<std::string>& broker_account) {
  // nullopt means no objection. An order without an account passes; one with an account is refused
  // when the broker has none.
  if (!order.account_id || broker_account == order.account_id) return std::nullopt;
  const bool close = order.position_effect == "CLOSING";
  return CoreError::refused(
      fmt::format("{} refused: the account changed to {} before the {} {} on {} was sent; "
                  "nothing was sent",
                  close ? "Close" : "Order", broker_account.value_or("none"), close ? "close of" : "order for",
                  order.symbol, *order.account_id));
}

}  // namespace orvane::core
