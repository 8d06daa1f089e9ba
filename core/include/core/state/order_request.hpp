#pragma once
// An order as a broker receives it: the page's texts and numbers as the user entered them, and what the
// trading snapshot adds to them.
#include <optional>
#include <string>

#include "core/state/core_error.hpp"

namespace orvane::core {

struct OrderRequest {
  std::string symbol;
  std::string side;
  std::string order_type;
  double quantity = 0;
  std::optional<double> price;  // the limit price
  std::optional<double> stop_price;
  std::string tif;
  // "CLOSING" when the order reduces an open position.
  std::optional<std::string> position_effect;
  // The broker's id of the instrument in decimal, when the snapshot knows it.
  std::optional<std::string> instrument_id;
  // The account whose position sized the order, or that the snapshot was on when it was read: the order goes out
  // for that account or not at all. None: for whatever account the broker is on.
  std::optional<std::string> account_id;
};

// The refusal of an order that names an account the broker is no longer on as the request is made, such as
// "Close refused: the account changed to L1 before the close of AAPL on D1 was sent; nothing was sent". None
// while the broker is still on it, and for an order that names no account.
std::optional<CoreError> account_left(const OrderRequest& order, const std::optional<std::string>& broker_account);

}  // namespace orvane::core
