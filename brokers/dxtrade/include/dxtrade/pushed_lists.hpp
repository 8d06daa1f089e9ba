#pragma once
// The positions and orders the push stream last delivered, per account. DXtrade has no request that lists
// them, so the broker answers a refresh with these: an empty answer would clear what the stream has shown
// until the server happens to push again.
//
// Shared by the broker (which reads) and the reader thread (which records each event before it is sent on).
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/state/app_state.hpp"
#include "core/state/broker_event.hpp"
#include "core/state/records.hpp"

namespace orvane::dxtrade {

class PushedLists {
 public:
  // What connect's first burst left in the snapshot, for the current account and the buffered ones.
  void seed(const core::AppState& snapshot);
  // Positions and Orders events; every other event is ignored. The server sends whole lists, so each
  // replaces the account's earlier one.
  void record(const core::BrokerEvent& event);

  // Empty for an account nothing was pushed for, and when no account is given.
  std::vector<core::Position> positions_of(const std::optional<std::string>& account_id) const;
  std::vector<core::Order> orders_of(const std::optional<std::string>& account_id) const;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::vector<core::Position>> positions_;
  std::unordered_map<std::string, std::vector<core::Order>> orders_;
};

}  // namespace orvane::dxtrade
