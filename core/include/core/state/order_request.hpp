#pragma once
// An order as a broker receives it: the page's texts and numbers as the user entered them, and what the
// trading snapshot adds to them.
#include <optional>
#include <string>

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
};

}  // namespace orvane::core
