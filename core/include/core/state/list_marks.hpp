#pragma once
// Which of the broker's words about each account's lists, and about each order, the snapshot took in last, by
// sequence. The snapshot hears one broker through several paths: its stream, and the copies a refresh reads
// apart from it. Every list or order the snapshot applies gets the next number; a path that reads lists apart
// from the stream notes now() first (under the snapshot's lock) and hands that mark back with its copies.
// Whatever the snapshot applied after the mark is a newer word than the copy, and the copy is not laid over it.
//
// Owned by AppState and changed only by apply_event, so that this is decided in one place.
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

#include "core/state/broker_event.hpp"

namespace orvane::core {

class ListMarks {
 public:
  // The mark of the last word applied; 0 before any.
  ListMark now() const { return last_; }

  void positions_applied(const std::string& account);
  // A whole list of the account's orders: it speaks for every order of the account.
  void orders_applied(const std::string& account);
  // One order of the account, reported alone. An order without an id cannot be told apart and is not marked.
  void order_applied(const std::string& account, const std::optional<std::string>& order_id);

  // Whether the snapshot applied a word about that list, or that order, after `read_at`.
  bool positions_newer_than(const std::string& account, ListMark read_at) const;
  bool orders_newer_than(const std::string& account, ListMark read_at) const;
  bool order_newer_than(const std::string& account, const std::optional<std::string>& order_id, ListMark read_at) const;

 private:
  struct Account {
    ListMark positions = 0;
    ListMark orders = 0;
    // Orders reported alone since the last whole list.
    std::unordered_map<std::string, ListMark> order;
  };
  const Account* account(const std::string& id) const;

  ListMark last_ = 0;
  std::unordered_map<std::string, Account> accounts_;
};

}  // namespace orvane::core
