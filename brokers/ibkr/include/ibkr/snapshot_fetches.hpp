#pragma once
// The three blocking snapshot reads over an open TWS connection: one account's positions, every open order
// of the login, one account's summary. Each waits for the answer's end marker.
//
// A fetch whose answer was cut short (the connection ended, or TWS stopped answering for `answer_limit`)
// answers an error instead of what had arrived: an account read halfway, or not at all, must not pass for an
// account without positions or orders.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/state/records.hpp"
#include "net/tws/client.hpp"
#include "runtime/result.hpp"

namespace orvane::ibkr {

inline constexpr std::chrono::milliseconds kFetchAnswerLimit{std::chrono::seconds(30)};

// The tags of the account-summary request, in the order sent.
inline constexpr std::string_view kAccountSummaryTags =
    "AccountType,NetLiquidation,TotalCashValue,SettledCash,AccruedCash,BuyingPower,EquityWithLoanValue,"
    "PreviousEquityWithLoanValue,GrossPositionValue,RegTEquity,RegTMargin,SMA,InitMarginReq,MaintMarginReq,"
    "AvailableFunds,ExcessLiquidity,Cushion,FullInitMarginReq,FullMaintMarginReq,FullAvailableFunds,"
    "FullExcessLiquidity,LookAheadNextChange,LookAheadInitMarginReq,LookAheadMaintMarginReq,"
    "LookAheadAvailableFunds,LookAheadExcessLiquidity,HighestSeverity,DayTradesRemaining,Leverage,$LEDGER:ALL";

// Why a fetch has no answer. TWS refusing the request leaves the account as it was known (the caller goes on
// without that part); an answer cut short means the connection is gone (CutShort) or stuck (TimedOut: the
// socket is up but TWS sent nothing for `answer_limit`), which callers report.
struct FetchError {
  enum class Kind { Refused, CutShort, TimedOut };
  Kind kind = Kind::CutShort;
  std::string text;
  bool cut_short() const { return kind != Kind::Refused; }
  bool timed_out() const { return kind == Kind::TimedOut; }
};

template <class T>
using FetchResult = runtime::Result<T, FetchError>;

// Rows of `account` with a position other than zero, in the order received. A request that cannot be sent
// writes "[ibkr] failed to fetch positions: {}" to standard error.
FetchResult<std::vector<core::Position>> ibkr_fetch_positions(
    net::tws::TwsClient& client, std::string_view account, std::chrono::milliseconds answer_limit = kFetchAnswerLimit);

// Every account's open orders, each with the latest status that arrived before it. A request that cannot be
// sent writes "[ibkr] failed to fetch open orders: {}".
FetchResult<std::vector<core::Order>> ibkr_fetch_open_orders(
    net::tws::TwsClient& client, std::chrono::milliseconds answer_limit = kFetchAnswerLimit);

// The orders of `account` among every account's: TWS answers the open orders of the whole login, and an order
// filed under another account would show and be logged as this one's. An order that names no account stays.
std::vector<core::Order> ibkr_orders_of_account(std::vector<core::Order> orders, std::string_view account);

// nullopt when no numeric row of `account` arrived.
FetchResult<std::optional<core::AccountMetrics>> ibkr_account_summary(
    net::tws::TwsClient& client, std::string_view account, std::chrono::milliseconds answer_limit = kFetchAnswerLimit);

}  // namespace orvane::ibkr
