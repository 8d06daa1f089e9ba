#include "dxtrade/current_account.hpp"

#include <algorithm>
#include <variant>

namespace orvane::dxtrade {

void CurrentAccount::seed(const core::AppState& snapshot) {
  std::lock_guard lock(mutex);
  listed.clear();
  for (const auto& account : snapshot.accounts) listed.push_back(account.id);
}

void CurrentAccount::follow(const core::BrokerEvent& event) {
  if (const auto* accounts = std::get_if<core::BrokerEvent::Accounts>(&event.kind)) {
    std::lock_guard lock(mutex);
    listed.clear();
    for (const auto& account : accounts->accounts) listed.push_back(account.id);
    id = accounts->current_account ? std::optional<std::string>(accounts->current_account->id) : std::nullopt;
  } else if (const auto* switched = std::get_if<core::BrokerEvent::AccountSwitched>(&event.kind)) {
    std::lock_guard lock(mutex);
    if (std::find(listed.begin(), listed.end(), switched->account_id) != listed.end()) id = switched->account_id;
  }
}

}  // namespace orvane::dxtrade
