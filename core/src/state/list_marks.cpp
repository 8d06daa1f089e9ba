/*
 * Tells whether a list or order was applied after a given mark, so that an older reading can be
 * recognised. One counter, last_, numbers every change across all accounts, which makes marks
 * comparable with each other.
 */
#include "core/state/list_marks.hpp"

namespace orvane::core {

void ListMarks::positions_applied(const std::string& account) {
  accounts_[account].positions = ++last_;
}

void ListMarks::orders_applied(const std::string& account) {
  auto& marks = accounts_[account];
  marks.orders = ++last_;
  // The whole list is newer than every order reported before it.
  marks.order.clear();
}

void ListMarks::order_applied(const std::string& account, const std::optional<std::string>& order_id) {
  if (!order_id) return;
  // A repeated report overwrites the order's earlier mark, so only the latest counts.
  accounts_[account].order.insert_or_assign(*order_id, ++last_);
}

bool ListMarks::positions_newer_than(const std::string& account, ListMark read_at) const {
  const Account* marks = this->account(account);
  // Strictly greater: with positions marked 5, a reading at 4 is older but one at 5 is not. An
  // account without marks gives false.
  return marks != nullptr && marks->positions > read_at;
}

bool ListMarks::orders_newer_than(const std::string& account, ListMark read_at) const {
  const Account* marks = this->account(account);
  return marks != nullptr && marks->orders > read_at;
}

bool ListMarks::order_newer_than(const std::string& account, const std::optional<std::string>& order_id,
                                 ListMark read_at) const {
  const Account* marks = this->account(account);
  // After orders_applied this is false until the order is reported again; the newer whole list
  // shows only through orders_newer_than.
  if (marks == nullptr || !order_id) return false;
  const auto found = marks->order.find(*order_id);
  return found != marks->order.end() && found->second > read_at;
}

const ListMarks::Account* ListMarks::account(const std::string& id) const {
  // Uses find, so a query does not create an entry for an unknown account.
  const auto found = accounts_.find(id);
  return found == accounts_.end() ? nullptr : &found->second;
}

}  // namespace orvane::core
