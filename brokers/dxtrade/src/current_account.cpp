/*
 * Keeps the account the session is on, and whether it is a paper account, for the stream's reader
 * and the order side, with one mutex over both. seed fills it from the connect snapshot, after
 * which follow applies pushed events and switched_to records a switch. for_request gives out the
 * id only if refusal lets the account pass.
 */
#include "dxtrade/current_account.hpp"

#include <algorithm>
#include <variant>

namespace orvane::dxtrade {

namespace {

std::vector<CurrentAccount::Listed> listed_of(const std::vector<core::Account>& accounts) {
  std::vector<CurrentAccount::Listed> out;
  out.reserve(accounts.size());
  for (const auto& account : accounts) out.push_back({account.id, account.paperMoney});
  return out;
}

}  // namespace

void CurrentAccount::seed(const core::AppState& snapshot) {
  std::lock_guard lock(mutex);
  listed = listed_of(snapshot.accounts);
  if (id && snapshot.current_account && snapshot.current_account->id == *id) {
    paper_money = snapshot.current_account->paperMoney;
  } else {
    // An id that the list lacks leaves the flag empty, and refusal then treats the account like a
    // live one.
    paper_money = id ? listed_paper_money(*id) : std::nullopt;
  }
}

std::optional<core::CoreError> CurrentAccount::follow(const core::BrokerEvent& event) {
  if (const auto* accounts = std::get_if<core::BrokerEvent::Accounts>(&event.kind)) {
    std::lock_guard lock(mutex);
    listed = listed_of(accounts->accounts);
    // The current account's own record speaks for it, as in the snapshot.
    if (accounts->current_account) {
      id = accounts->current_account->id;
      paper_money = accounts->current_account->paperMoney;
    } else {
      // With no current account the id is cleared too, so unless allow_live is set the refusal
      // names "unknown".
      id.reset();
      paper_money.reset();
    }
    return refusal();
  }
  if (const auto* switched = std::get_if<core::BrokerEvent::AccountSwitched>(&event.kind)) {
    std::lock_guard lock(mutex);
    const auto it = std::find_if(listed.begin(), listed.end(),
                                 [&](const Listed& a) { return a.id == switched->account_id; });
    if (it != listed.end()) {
      id = it->id;
      paper_money = it->paper_money;
    }
    return refusal();
  }
  return std::nullopt;
}

void CurrentAccount::switched_to(std::string_view account_id) {
  std::lock_guard lock(mutex);
  id = std::string(account_id);
  paper_money = listed_paper_money(account_id);
}

runtime::Result<std::optional<std::string>, core::CoreError> CurrentAccount::for_request() {
  std::lock_guard lock(mutex);
  // Check and id are read under one lock, so a move by the reader cannot slip between them.
  if (auto refused = refusal()) return runtime::unexpected(std::move(*refused));
  return id;
}

std::optional<core::CoreError> CurrentAccount::refusal() const {
  // An empty flag does not equal true, so only an account known to be paper passes without
  // allow_live. The callers already hold the mutex.
  if (allow_live || paper_money == true) return std::nullopt;
  // As at connect: a session on no known account may be on a live one.
  return core::CoreError(core::CoreError::LiveAccountGuard{id.value_or("unknown"), paper_money});
}

std::optional<bool> CurrentAccount::listed_paper_money(std::string_view account_id) const {
  const auto it = std::find_if(listed.begin(), listed.end(), [&](const Listed& a) { return a.id == account_id; });
  return it == listed.end() ? std::nullopt : it->paper_money;
}

}  // namespace orvane::dxtrade
