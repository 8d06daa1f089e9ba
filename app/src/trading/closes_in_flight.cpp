#include "app/trading/closes_in_flight.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <unordered_set>
#include <utility>

#include "app/trading/order_entry.hpp"

namespace orvane::app {

namespace {

// The key the page and the snapshot's merge know an order by; none when it has neither id.
const std::string* key_of(const core::Order& order) {
  if (order.orderId) return &*order.orderId;
  if (order.orderChainId) return &*order.orderChainId;
  return nullptr;
}

enum class OrderState { Working, Ended, Unlisted, Unknown };

// The status the IBKR client gives an order it showed working that TWS no longer lists. It is the client's
// inference, not TWS's word: the order may have filled a moment before the listing, with its fill still on the
// way, so what it takes is known only from positions read after it.
constexpr std::string_view kNotListed = "NOT LISTED";

// The final statuses are those the page offers no Cancel for: every other status is an order that may still
// fill (IBKR's PENDING and PENDINGCANCEL, DXtrade's WORKING and its partial fills among them).
OrderState state_of(const core::Order& order) {
  // Compared as views, which look at the sizes first: this runs for every order on every event.
  const std::string_view s = order.status ? std::string_view(*order.status) : std::string_view();
  if (s == kNotListed) return OrderState::Unlisted;
  if (order.finalStatus == true) return OrderState::Ended;
  if (!order.status) return OrderState::Unknown;
  const bool final =
      s == "FILLED" || s == "COMPLETED" || s == "CANCELLED" || s == "CANCELED" || s == "REJECTED" || s == "EXPIRED";
  return final ? OrderState::Ended : OrderState::Working;
}

bool filled_whole(const core::Order& order) {
  if (!order.status) return false;
  const std::string_view s = *order.status;
  return s == "FILLED" || s == "COMPLETED";
}

// An order TWS lists as filled before its status has come carries no fill of its own: it filled all of it.
double filled_of(const core::Order& order) {
  if (order.filledQuantity) return std::fabs(*order.filledQuantity);
  return filled_whole(order) ? std::fabs(order.quantity.value_or(0.0)) : 0.0;
}

double unfilled_of(const core::Order& order) {
  if (order.remainingQuantity) return std::fabs(*order.remainingQuantity);
  return std::max(0.0, std::fabs(order.quantity.value_or(0.0)) - filled_of(order));
}

std::string_view closing_side(bool sell) {
  return sell ? "SELL" : "BUY";
}

}  // namespace

std::string on_working_orders(const CloseRoom& room, bool sell) {
  return format_quantity(room.on_orders) + " are on working " + (sell ? "sell" : "buy") + " orders; cancel them first";
}

namespace {

constexpr std::string_view kStillFilling = "earlier closes are still being filled";
constexpr std::string_view kNoAnswer =
    "an earlier close got no answer and may still be carried out; check the positions";

}  // namespace

// Whichever takes the position names itself; when several do, the orders come first, as the one thing the trader
// can act on at once.
std::string nothing_left_to_close(std::string_view symbol, const CloseRoom& room, bool sell) {
  std::string text = "Nothing left to close for " + std::string(symbol) + ": ";
  const bool filling = room.in_flight - room.unanswered > 0;
  const bool unanswered = room.unanswered > 0;
  if (room.on_orders > 0 && !filling && !unanswered) return text + on_working_orders(room, sell);
  std::vector<std::string> causes;
  if (room.on_orders > 0) {
    causes.push_back(format_quantity(room.on_orders) + " are on working " + (sell ? "sell" : "buy") +
                     " orders (cancel them first)");
  }
  if (filling || !unanswered) causes.emplace_back(kStillFilling);
  if (unanswered) causes.emplace_back(kNoAnswer);
  for (std::size_t i = 0; i < causes.size(); ++i) text += (i == 0 ? "" : " and ") + causes[i];
  return text;
}

const core::Position* position_to_close(const core::AppState& snapshot, std::string_view upper_symbol) {
  for (const auto& position : snapshot.positions) {
    if (position.symbol && *position.symbol == upper_symbol) return &position;
    if (position.positionKey && position.positionKey->positionCode &&
        *position.positionKey->positionCode == upper_symbol) {
      return &position;
    }
  }
  return nullptr;
}

// The position each symbol closes, found once per follow: position_to_close for every working order would walk
// the positions for each.
class ClosesInFlight::Positions {
 public:
  explicit Positions(const core::AppState& snapshot) {
    // The first position whose symbol or position code equals a text is that text's, as in position_to_close.
    for (const auto& position : snapshot.positions) {
      const double quantity = position.quantity.value_or(0.0);
      if (position.symbol) quantity_.try_emplace(*position.symbol, quantity);
      if (position.positionKey && position.positionKey->positionCode) {
        quantity_.try_emplace(*position.positionKey->positionCode, quantity);
      }
    }
  }
  double now(const std::string& symbol) const {
    const auto found = quantity_.find(symbol);
    return found != quantity_.end() ? found->second : 0.0;
  }

 private:
  std::unordered_map<std::string, double> quantity_;
};

void ClosesInFlight::follow(const core::AppState& snapshot, ConnectionGeneration generation) {
  std::lock_guard lock(mutex_);
  follow_locked(snapshot, generation, Listing::Unknown);
}

void ClosesInFlight::positions_listed(const core::AppState& snapshot, ConnectionGeneration generation,
                                      std::optional<Mark> read_from) {
  std::lock_guard lock(mutex_);
  follow_locked(snapshot, generation, Listing::Positions, read_from);
}

ClosesInFlight::Mark ClosesInFlight::mark() const {
  std::lock_guard lock(mutex_);
  return folds_;
}

CloseRoom ClosesInFlight::room(const core::AppState& snapshot, ConnectionGeneration generation, std::string_view symbol,
                               double position) {
  std::lock_guard lock(mutex_);
  follow_locked(snapshot, generation, Listing::Unknown);
  CloseRoom room;
  for (const auto& claim : claims_) {
    if (claim.symbol != symbol) continue;
    const double open = std::max(0.0, claim.quantity - claim.seen);
    // An order no longer listed shows no Cancel: what it may still take is in flight, not on an order to cancel.
    const double on_order = claim.ended_at ? 0.0 : std::min(open, claim.working);
    room.on_orders += on_order;
    room.in_flight += open - on_order;
    if (claim.answer == Answer::Unanswered && !claim.order) room.unanswered += open - on_order;
  }
  room.left = std::max(0.0, std::fabs(position) - room.on_orders - room.in_flight);
  return room;
}

// The orders listed now are not its own: a press may walk them all, an event may not.
ClosesInFlight::Ticket ClosesInFlight::book(const core::AppState& snapshot, ConnectionGeneration generation,
                                            std::string_view symbol, double position, double quantity) {
  std::lock_guard lock(mutex_);
  follow_locked(snapshot, generation, Listing::Unknown);
  auto earlier = std::make_shared<OrderKeys>();
  earlier->reserve(snapshot.orders.size());
  for (const auto& order : snapshot.orders) {
    if (const std::string* key = key_of(order)) earlier->insert(*key);
  }
  Claim close;
  close.ticket = next_ticket_++;
  close.symbol = std::string(symbol);
  close.sell = position > 0;
  close.quantity = quantity;
  close.earlier_orders = std::move(earlier);
  add(std::move(close), position);
  return claims_.back().ticket;
}

void ClosesInFlight::release(Ticket ticket) {
  std::lock_guard lock(mutex_);
  const auto released = [&](const Claim& c) { return c.ticket == ticket; };
  for (auto& claim : claims_) {
    if (claim.ticket != ticket) continue;
    claim.ledger->fallen = std::max(0.0, claim.ledger->fallen - claim.seen);
    erase_claims(released);
    return;
  }
  // A close whose call failed after the page moved to another account: nothing of it reached that account.
  for (auto it = aside_.begin(); it != aside_.end(); ++it) {
    auto& [claims, ledgers] = it->second;
    const auto claim = std::find_if(claims.begin(), claims.end(), released);
    if (claim == claims.end()) continue;
    claim->ledger->fallen = std::max(0.0, claim->ledger->fallen - claim->seen);
    erase_claims(claims, ledgers, released);
    if (claims.empty()) aside_.erase(it);
    return;
  }
}

void ClosesInFlight::taken(Ticket ticket) {
  answer(ticket, Answer::Taken);
}

void ClosesInFlight::unanswered(Ticket ticket) {
  answer(ticket, Answer::Unanswered);
}

void ClosesInFlight::answer(Ticket ticket, Answer answer) {
  std::lock_guard lock(mutex_);
  for (auto& claim : claims_) {
    if (claim.ticket == ticket) claim.answer = answer;
  }
  for (auto& [account, aside] : aside_) {
    for (auto& claim : aside.claims) {
      if (claim.ticket == ticket) claim.answer = answer;
    }
  }
}

double ClosesInFlight::in_flight(std::string_view symbol) const {
  std::lock_guard lock(mutex_);
  double total = 0;
  for (const auto& c : claims_) {
    if (c.symbol == symbol) total += std::max(0.0, c.quantity - c.seen);
  }
  return total;
}

// Runs on every order and position event, beside thousands of working orders: each step walks the orders or the
// claims at most once, and finds an order's claim or a symbol's position by key.
void ClosesInFlight::follow_locked(const core::AppState& snapshot, ConnectionGeneration generation, Listing listing,
                                   std::optional<Mark> read_from) {
  ++folds_;
  begin(snapshot, generation, listing);
  const Positions positions(snapshot);
  if (positions_known_) measure_positions(positions);
  index_claimed_orders();
  recognise_closes(snapshot);
  read_orders(snapshot, positions);
  attribute_falls();
  if (listing == Listing::Positions) settle_ended(read_from);
  drop_finished();
}

// A new connection, or a snapshot back on an account, lists the orders that work afresh, and its positions say
// what the closes it saw carried out; what it cannot say is whether a request that went out without an answer,
// or is still waiting for one, will yet be carried out: those closes stay, with the orders they were booked
// beside, so that the order such a close becomes is known as new.
bool ClosesInFlight::listed_afresh(const Claim& c) {
  return c.ticket == 0 || c.order || c.answer == Answer::Taken;
}

// Another account's snapshot sets this account's claims aside and takes back its own.
void ClosesInFlight::begin(const core::AppState& snapshot, ConnectionGeneration generation, Listing listing) {
  auto account = snapshot.current_account_id();
  if (account != account_) {
    set_aside();
    account_ = std::move(account);
    take_back();
  } else if (generation != generation_) {
    erase_claims(listed_afresh);
  }
  generation_ = generation;
  if (listing == Listing::Positions) positions_known_ = true;
}

// The ledgers move with their claims: moving the containers keeps every claim's pointer to its ledger valid.
void ClosesInFlight::set_aside() {
  if (!claims_.empty()) aside_[account_] = Aside{std::move(claims_), std::move(ledgers_)};
  claims_.clear();
  ledgers_.clear();
  claimed_.clear();
  claimed_stale_ = false;
  positions_known_ = true;
}

void ClosesInFlight::take_back() {
  const auto found = aside_.find(account_);
  if (found == aside_.end()) return;
  claims_ = std::move(found->second.claims);
  ledgers_ = std::move(found->second.ledgers);
  aside_.erase(found);
  claimed_stale_ = true;
  positions_known_ = false;
  erase_claims(listed_afresh);
}

// A position that is gone or has turned round leaves nothing for its claims to take: they end, and an order the
// other way that still works begins to count afresh against the new position.
void ClosesInFlight::measure_positions(const Positions& positions) {
  std::unordered_set<const Ledger*> ended;
  for (auto& [symbol, l] : ledgers_) {
    const double now = positions.now(symbol);
    if (now == 0 || (now > 0) != (l.position > 0)) {
      ended.insert(&l);
    } else {
      // A position that grows has been bought (or sold short) more; only a fall is what the claims took.
      l.fallen += std::max(0.0, std::fabs(l.position) - std::fabs(now));
    }
    l.position = now;
  }
  if (!ended.empty()) erase_claims([&](const Claim& c) { return ended.contains(c.ledger); });
}

// A close's order is the first order of its symbol, side and size that it was not booked beside and that no
// claim has taken: the broker's confirmation texts differ too much to name it, and its events may come before
// the confirmation. Each order goes to the earliest close it fits, which pairs them as taking each close in turn
// would, in one walk of the orders.
void ClosesInFlight::recognise_closes(const core::AppState& snapshot) {
  std::unordered_map<std::string_view, std::vector<std::size_t>> waiting;  // by symbol, earliest first
  for (std::size_t i = 0; i < claims_.size(); ++i) {
    if (claims_[i].ticket != 0 && !claims_[i].order) waiting[claims_[i].symbol].push_back(i);
  }
  if (waiting.empty()) return;
  for (const auto& order : snapshot.orders) {
    if (!order.instrument || !order.side || !order.quantity) continue;
    const auto closes = waiting.find(*order.instrument);
    if (closes == waiting.end()) continue;
    for (const std::size_t i : closes->second) {
      Claim& close = claims_[i];
      if (close.order || *order.side != closing_side(close.sell) || std::fabs(*order.quantity) != close.quantity) {
        continue;
      }
      // It fits: it is this close's unless a claim has it or it was listed when this close was booked.
      const std::string* key = key_of(order);
      if (key == nullptr || claimed_.contains(*key)) break;
      if (close.earlier_orders->contains(*key)) continue;
      close.order = *key;
      claimed_.emplace(*key, i);
      break;
    }
  }
}

// What a claim's order shows now: while it works, its unfilled part and its fills count; once it ends, only its
// fills. An order gone from the list, or without a status, keeps what it showed last; so does one no longer
// listed, which counts as it last worked until positions read after its end say what it took. Reported again,
// an order works again.
//
// Every other order the other way that works counts, whoever placed it: a take-profit or a stop that fills after
// a close turns the position round as surely as a second close. What it filled before it began to count is in
// the position already.
void ClosesInFlight::read_orders(const core::AppState& snapshot, const Positions& positions) {
  // A key listed twice is read from its first listing, as the page shows it.
  std::vector<bool> read(claims_.size(), false);
  for (const auto& order : snapshot.orders) {
    const std::string* key = key_of(order);
    if (key == nullptr) continue;
    const OrderState state = state_of(order);
    if (const auto found = claimed_.find(*key); found != claimed_.end()) {
      const std::size_t i = found->second;
      if (i >= read.size() || read[i]) continue;
      read[i] = true;
      if (state == OrderState::Unknown) continue;
      Claim& claim = claims_[i];
      if (state == OrderState::Working) {
        claim.ended_at.reset();
      } else if (!claim.ended_at) {
        claim.ended_at = folds_;
      }
      if (state == OrderState::Unlisted) continue;
      claim.filled = std::max(0.0, filled_of(order) - claim.filled_before);
      claim.working = state == OrderState::Working ? unfilled_of(order) : 0.0;
      claim.quantity = claim.working + claim.filled;
      continue;
    }
    if (state != OrderState::Working || !order.instrument || !order.side) continue;
    const double position = positions.now(*order.instrument);
    if (position == 0 || *order.side != closing_side(position > 0)) continue;
    const double unfilled = unfilled_of(order);
    if (unfilled <= 0) continue;
    Claim claim;
    claim.symbol = *order.instrument;
    claim.sell = position > 0;
    claim.quantity = unfilled;
    claim.order = *key;
    claim.filled_before = filled_of(order);
    claim.working = unfilled;
    add(std::move(claim), position);
  }
}

// How far a position has fallen is shared among its claims afresh each time: first to each claim as far as its
// order's fills explain, then, earliest first, to what may have filled unreported. An order's fill that arrives
// after the position showed it moves the share to that order, so a claim that never filled is not left holding
// another's fall. A fall beyond all the claims is none of theirs.
void ClosesInFlight::attribute_falls() {
  for (auto& [symbol, l] : ledgers_) l.unshared = l.fallen;
  for (auto& c : claims_) {
    c.seen = std::min({c.ledger->unshared, c.filled, c.quantity});
    c.ledger->unshared -= c.seen;
  }
  for (auto& c : claims_) {
    const double more = std::min(c.ledger->unshared, std::max(0.0, c.quantity - c.seen));
    c.seen += more;
    c.ledger->unshared -= more;
  }
  for (auto& [symbol, l] : ledgers_) l.fallen -= l.unshared;
}

// Positions read after an order's end show all it took, whatever else moved the position meanwhile (another
// order's fill in the same report, say): its claim takes what they showed of it and ends. Positions read from
// `read_from` on are after the ends folded in by then, and after those of the orders folded in with them; a list
// without a mark is after every end folded in before it.
void ClosesInFlight::settle_ended(std::optional<Mark> read_from) {
  for (auto& c : claims_) {
    if (!c.ended_at || (read_from && *c.ended_at > *read_from && *c.ended_at != folds_)) continue;
    c.working = 0;
    c.quantity = c.seen;
  }
}

// A claim ends once its order no longer works and the positions show all it took; its share of the fall goes
// with it.
void ClosesInFlight::drop_finished() {
  const auto finished = [](const Claim& c) { return c.working <= 0 && c.seen >= c.quantity; };
  bool any = false;
  for (const auto& c : claims_) {
    if (!finished(c)) continue;
    c.ledger->fallen -= c.seen;
    any = true;
  }
  for (auto& [symbol, l] : ledgers_) l.fallen = std::max(0.0, l.fallen);
  if (any) erase_claims(finished);
}

void ClosesInFlight::add(Claim claim, double position) {
  auto [l, added] = ledgers_.try_emplace(claim.symbol);
  if (added) l->second.position = position;
  ++l->second.claims;
  claim.ledger = &l->second;
  if (claim.order) claimed_.emplace(*claim.order, claims_.size());
  claims_.push_back(std::move(claim));
}

// Ends the claims `ended` picks, and the ledgers they leave without a claim.
template <class Pred>
bool ClosesInFlight::erase_claims(std::vector<Claim>& claims, std::unordered_map<std::string, Ledger>& ledgers,
                                  Pred ended) {
  const auto before = claims.size();
  std::erase_if(claims, [&](const Claim& c) {
    if (!ended(c)) return false;
    --c.ledger->claims;
    return true;
  });
  if (claims.size() == before) return false;
  std::erase_if(ledgers, [](const auto& l) { return l.second.claims == 0; });
  return true;
}

template <class Pred>
void ClosesInFlight::erase_claims(Pred ended) {
  if (erase_claims(claims_, ledgers_, ended)) claimed_stale_ = true;
}

void ClosesInFlight::index_claimed_orders() {
  if (!claimed_stale_) return;
  claimed_.clear();
  for (std::size_t i = 0; i < claims_.size(); ++i) {
    if (claims_[i].order) claimed_.emplace(*claims_[i].order, i);
  }
  claimed_stale_ = false;
}

}  // namespace orvane::app
