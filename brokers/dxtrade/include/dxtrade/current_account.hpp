#pragma once
// The account the server's session is on, which orders, locates and the pushed lists go by. Set by connect and by
// a switch the server took, and after that by what the push stream reports, under the same rule the snapshot
// follows: a pushed account list makes its current account the current one (none when it names none), a pushed
// switch moves to a listed account. So the page, the next order and a refresh never go by two accounts.
//
// Shared by the broker (which reads it for every request) and the reader thread (which follows the stream).
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/state/app_state.hpp"
#include "core/state/broker_event.hpp"

namespace orvane::dxtrade {

struct CurrentAccount {
  std::mutex mutex;
  std::optional<std::string> id;
  // The ids of the account list the server last pushed: a switch to any other is ignored, as the snapshot does.
  std::vector<std::string> listed;

  // The accounts of connect's snapshot; `id` is left as connect decided.
  void seed(const core::AppState& snapshot);
  // Accounts and AccountSwitched events; every other event is ignored.
  void follow(const core::BrokerEvent& event);
};

}  // namespace orvane::dxtrade
