#pragma once
// What the orders still working and the closes in flight take of each position. A broker reports positions
// later than fills (IBKR polls them every 10 seconds), so a close worked out from the position alone would sell
// what an earlier close already sold; and an order the other way that is still working (a take-profit, a stop,
// a close from an earlier connection or another program) sells its part whenever the market reaches it. Either
// would turn the position round.
//
// Each of them is a claim on its symbol's position: a close this program sent counts from before the broker has
// it, an order the other way counts from when the snapshot first shows it working. A claim counts until the
// positions show what it took, or until its order ends (then what did not fill is free again); an order that
// ended with fills counts until positions read after its end arrive, which show all it took. An order that is
// also a close of this program is one claim.
//
// The claims belong to their account. A request carries its account, so the server carries a close out on it
// whichever account the page shows by then: while a snapshot is on another account, the first account's claims
// wait aside, and they are judged again against that account's own snapshot when it is shown once more. A new
// connection, or a return to an account, counts the orders its snapshot lists working afresh, and keeps only the
// closes whose fate no snapshot has shown yet (no answer, or none so far): a server that holds a request carries
// it out whether or not our connection lives, so such a close counts until the positions or its order show what
// became of it. A snapshot that has just come back to an account has no positions of it yet, so its closes wait
// for the broker's next list of them before a missing position is taken for one they closed. Nothing ends a
// close by time, since no time is known after which a held request will not be carried out; a restart of the
// program forgets it.
//
// Every caller holds the trading snapshot's lock, so that what a close reads of the snapshot and what it books
// here are one step; the inner mutex only keeps a booking released from a finished task safe.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "app/state/broker_link.hpp"
#include "core/state/app_state.hpp"

namespace orvane::app {

// What the claims on one position take of it, and what they leave for a new close.
struct CloseRoom {
  double left = 0;
  double on_orders = 0;   // taken by the unfilled part of orders the other way that are working
  double in_flight = 0;   // taken by closes and fills the snapshot does not show as working orders
  double unanswered = 0;  // of in_flight: closes that got no answer and that no order shows yet
};

// Why a close of `symbol` (as received) finds nothing left, naming what to cancel when orders are working.
// `sell`: the orders that close the position are sells.
std::string nothing_left_to_close(std::string_view symbol, const CloseRoom& room, bool sell);

// "{n} are on working sell orders; cancel them first" (buy orders for a short position).
std::string on_working_orders(const CloseRoom& room, bool sell);

// The position a close of `upper_symbol` closes: the first whose symbol, or else whose position code, equals it.
const core::Position* position_to_close(const core::AppState& snapshot, std::string_view upper_symbol);

class ClosesInFlight {
 public:
  using Ticket = std::uint64_t;

  ClosesInFlight() = default;
  ClosesInFlight(const ClosesInFlight&) = delete;
  ClosesInFlight& operator=(const ClosesInFlight&) = delete;

  // A point in what has been folded in: whatever is folded in later is newer than positions read from now on.
  using Mark = std::uint64_t;

  // Folds in what the snapshot now shows: the orders and how far the positions have moved. Called after every
  // change of the snapshot's positions, orders or account.
  void follow(const core::AppState& snapshot, ConnectionGeneration generation);
  // The same, for a snapshot whose positions the broker has just listed for its account: an order whose end was
  // folded in before they were read has taken all it will, and its claim ends with what they show of it.
  // `read_from`: the mark taken before the positions were asked for, when orders may have been folded in since
  // (a refresh's, read beside the stream); none when the broker listed them after every order it had reported.
  void positions_listed(const core::AppState& snapshot, ConnectionGeneration generation,
                        std::optional<Mark> read_from = std::nullopt);
  Mark mark() const;

  // What the claims take of a position of `position` units (signed) in `symbol` (upper-cased).
  CloseRoom room(const core::AppState& snapshot, ConnectionGeneration generation, std::string_view symbol,
                 double position);

  // Books a close of `quantity` units against that position: it counts from now on, before the broker has it.
  Ticket book(const core::AppState& snapshot, ConnectionGeneration generation, std::string_view symbol, double position,
              double quantity);

  // A close that never reached the broker: nothing of it is in flight.
  void release(Ticket ticket);

  // What the broker said of a booked close: it took it, or the request went out and got no answer.
  void taken(Ticket ticket);
  void unanswered(Ticket ticket);

  // The units of `symbol` that the claims still take.
  double in_flight(std::string_view symbol) const;

 private:
  enum class Answer { Awaiting, Taken, Unanswered };
  // A position with claims on it: as last measured, and how much it has fallen since its claims began.
  struct Ledger {
    double position = 0;
    double fallen = 0;
    double unshared = 0;     // while the fall is shared among the claims: what is left of it
    std::size_t claims = 0;  // it goes with the last
  };
  using OrderKeys = std::unordered_set<std::string>;
  struct Claim {
    Ticket ticket = 0;  // 0 for an order found working in the snapshot
    std::string symbol;
    Ledger* ledger = nullptr;  // its symbol's, which lives as long as a claim is on it
    bool sell = true;
    double quantity = 0;  // the most it takes off the position from when it began to count
    std::optional<std::string> order;
    // A booked close: the orders the snapshots had shown when it was booked, none of which is its own.
    std::shared_ptr<const OrderKeys> earlier_orders;
    Answer answer = Answer::Awaiting;
    double filled_before = 0;      // its order's fill when it began to count
    double filled = 0;             // its order's fill since then
    double working = 0;            // its order's unfilled part while the order works
    double seen = 0;               // how much of it the positions have shown
    std::optional<Mark> ended_at;  // the fold in which its order was first seen ended
  };
  class Positions;

  // The claims of an account the snapshot is not on.
  struct Aside {
    std::vector<Claim> claims;
    std::unordered_map<std::string, Ledger> ledgers;
  };
  enum class Listing { Unknown, Positions };

  void follow_locked(const core::AppState& snapshot, ConnectionGeneration generation, Listing listing,
                     std::optional<Mark> read_from = std::nullopt);
  void begin(const core::AppState& snapshot, ConnectionGeneration generation, Listing listing);
  void set_aside();
  void take_back();
  static bool listed_afresh(const Claim& c);
  void measure_positions(const Positions& positions);
  void recognise_closes(const core::AppState& snapshot);
  void read_orders(const core::AppState& snapshot, const Positions& positions);
  void attribute_falls();
  void settle_ended(std::optional<Mark> read_from);
  void drop_finished();
  void answer(Ticket ticket, Answer answer);
  void add(Claim claim, double position);
  template <class Pred>
  void erase_claims(Pred ended);
  template <class Pred>
  static bool erase_claims(std::vector<Claim>& claims, std::unordered_map<std::string, Ledger>& ledgers, Pred ended);
  void index_claimed_orders();

  mutable std::mutex mutex_;
  Mark folds_ = 0;
  ConnectionGeneration generation_ = 0;
  std::optional<std::string> account_;
  // The claims below are those of account_; every other account's wait here.
  std::map<std::optional<std::string>, Aside> aside_;
  // Whether the snapshot's positions are account_'s as the broker listed them since it was shown again.
  bool positions_known_ = true;
  std::vector<Claim> claims_;  // in the order they began to count
  std::unordered_map<std::string, Ledger> ledgers_;
  // Each claimed order's key, with its claim's place in claims_: kept as claims are added, made anew after any
  // claim ends.
  std::unordered_map<std::string, std::size_t> claimed_;
  bool claimed_stale_ = false;
  Ticket next_ticket_ = 1;
};

// A booked close, released when it goes unless kept: a close whose call failed, or whose task ended before the
// broker answered, leaves nothing in flight.
class CloseBooking {
 public:
  CloseBooking() = default;
  CloseBooking(ClosesInFlight& closes, ClosesInFlight::Ticket ticket) : closes_(&closes), ticket_(ticket) {}
  CloseBooking(CloseBooking&& other) noexcept : closes_(other.closes_), ticket_(other.ticket_) {
    other.closes_ = nullptr;
  }
  CloseBooking& operator=(CloseBooking&& other) noexcept {
    if (this != &other) {
      release();
      closes_ = other.closes_;
      ticket_ = other.ticket_;
      other.closes_ = nullptr;
    }
    return *this;
  }
  CloseBooking(const CloseBooking&) = delete;
  CloseBooking& operator=(const CloseBooking&) = delete;
  ~CloseBooking() { release(); }

  // The broker took the close: it stays in flight until the positions or its order show it.
  void keep() { keep_as(&ClosesInFlight::taken); }
  // The request went out and got no answer: the server may still carry it out, on this connection or after it.
  void keep_unanswered() { keep_as(&ClosesInFlight::unanswered); }

 private:
  void keep_as(void (ClosesInFlight::*answer)(ClosesInFlight::Ticket)) {
    if (closes_ != nullptr) (closes_->*answer)(ticket_);
    closes_ = nullptr;
  }
  void release() {
    if (closes_ != nullptr) closes_->release(ticket_);
    closes_ = nullptr;
  }
  ClosesInFlight* closes_ = nullptr;
  ClosesInFlight::Ticket ticket_ = 0;
};

}  // namespace orvane::app
