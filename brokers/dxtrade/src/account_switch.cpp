// Switching the account after connect: the switch request alone. The server reports the switched account's
// state on the push channel; nothing here reconnects, waits or drains.
#include <mutex>

#include "dxtrade/dxtrade_broker.hpp"

namespace orvane::dxtrade {

core::BrokerResult<void> DxTradeBroker::switch_account(std::string_view account_id) {
  auto answer = [&] {
    // Held across the request: no other call of this connection goes out with the cookies of half a switch.
    std::lock_guard lock(parts_.cookie_jar->mutex);
    return post_account_switch(parts_.agent, parts_.base_url, parts_.csrf_token, account_id,
                               parts_.cookie_jar->cookies);
  }();
  if (!answer) return runtime::unexpected(std::move(answer).error());
  // A refused switch leaves the server on the account it had, so the orders of this connection stay there too;
  // reporting it as done would send the next order with an account id the server did not take.
  if (answer->refused()) return runtime::unexpected(answer->error_text());
  parts_.current_account->switched_to(account_id);
  return {};
}

}  // namespace orvane::dxtrade
