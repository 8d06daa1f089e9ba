#pragma once
// The account the server's session is on, which orders, locates and the pushed lists go by. Set by connect and by
// a switch the server took, and after that by what the push stream reports, under the same rule the snapshot
// follows: a pushed account list makes its current account the current one (none when it names none), a pushed
// switch moves to a listed account. So the page, the next order and a refresh never go by two accounts.
//
// It also holds the live-account guard past connect: whatever moves the session (a switch, a pushed list, a
// pushed switch), while live accounts are not allowed no trading request goes out for an account that is not
// known to be a paper account, and the stream that moved there ends.
//
// Shared by the broker (which reads it for every request) and the reader thread (which follows the stream).
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/state/app_state.hpp"
#include "core/state/broker_event.hpp"
#include "core/state/core_error.hpp"
#include "runtime/result.hpp"

namespace orvane::dxtrade {

struct CurrentAccount {
  struct Listed {
    std::string id;
    std::optional<bool> paper_money;
  };

  std::mutex mutex;
  std::optional<std::string> id;
  // What the server last said of the paperMoney of `id`; none when it said nothing.
  std::optional<bool> paper_money;
  // The account configuration's allow_live, as it was at connect.
  bool allow_live = false;
  // The accounts the server last pushed: a switch to any other is ignored, as the snapshot does.
  std::vector<Listed> listed;

  // The accounts of connect's snapshot and the paperMoney of `id` among them; `id` is left as connect decided.
  void seed(const core::AppState& snapshot);
  // Accounts and AccountSwitched events; every other event is ignored. Answers the guard's refusal when the
  // event left the session on an account the guard does not pass.
  std::optional<core::CoreError> follow(const core::BrokerEvent& event);
  // After a switch the server took: its paperMoney is the one the account list gives.
  void switched_to(std::string_view account_id);
  // The account a trading request goes out for (none: the cell is empty), or the guard's refusal, read at
  // one instant so that no request slips out between a move and its check.
  runtime::Result<std::optional<std::string>, core::CoreError> for_request();

 private:
  // The caller holds `mutex`.
  std::optional<core::CoreError> refusal() const;
  std::optional<bool> listed_paper_money(std::string_view account_id) const;
};

}  // namespace orvane::dxtrade
