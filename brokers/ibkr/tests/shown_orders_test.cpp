#include "ibkr/shown_orders.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvane::ibkr {
namespace {

core::Order order(const std::string& key, const std::string& status, const std::string& account = "DU111") {
  core::Order o;
  o.orderId = o.orderChainId = key;
  o.account = account;
  o.instrument = "AAPL";
  o.side = "SELL";
  o.quantity = 4;
  o.status = status;
  return o;
}

// "key STATUS", "final" appended when the order says so itself.
std::vector<std::string> shown(const std::vector<core::Order>& orders) {
  std::vector<std::string> out;
  for (const auto& o : orders) {
    out.push_back(*o.orderId + " " + o.status.value_or("") + (o.finalStatus == true ? " final" : ""));
  }
  return out;
}

// A listing is the account's working orders as TWS had them when it was asked: what was shown working before
// and is no longer listed is over; what was shown while it was being read, it cannot speak for.
TEST(ShownOrders, AListingEndsTheWorkingOrdersItNoLongerNames) {
  ShownOrders book;
  book.shown(order("9:3", "CANCELLED"));
  // What the last connection showed: its word on 9:3 is older than this one's.
  book.shown_before({order("2000:1", "WORKING"), order("9:3", "WORKING"), order("2000:2", "FILLED")});
  book.shown(order("2001:5", "WORKING"));
  book.shown(order("2001:6", "WORKING"));
  book.shown(order("2001:7", "CANCELLED"));
  book.shown(order("8:1", "WORKING", "DU999"));  // another account's: that account's listing speaks for it
  const auto since = book.mark();
  book.shown(order("2001:9", "PENDING"));  // placed while TWS answered

  const auto listed = book.listing({order("2001:6", "WORKING")}, "DU111", since);
  EXPECT_EQ(shown(listed), (std::vector<std::string>{"2001:6 WORKING", "2000:1 NOT LISTED final",
                                                     "2001:5 NOT LISTED final", "2001:9 PENDING"}));

  // Once ended, an order stays out of the next listing, which lists it no more than TWS does.
  const auto next = book.listing({}, "DU111", book.mark());
  EXPECT_EQ(shown(next), (std::vector<std::string>{"2001:6 NOT LISTED final", "2001:9 NOT LISTED final"}));
  EXPECT_TRUE(book.listing({}, "DU111", book.mark()).empty());
}

// The order stream hears the listings too, and may fold one in only after the next listing was asked: saying
// again what was known says nothing newer, and the next listing still ends the order; a change still counts.
TEST(ShownOrders, AnEchoOfWhatWasShownDoesNotKeepAListingFromEndingIt) {
  ShownOrders book;
  (void)book.listing({order("2000:1", "WORKING"), order("2000:2", "WORKING")}, "DU111", book.mark());
  const auto since = book.mark();
  book.shown(order("2000:1", "WORKING"));
  auto part_filled = order("2000:2", "WORKING");
  part_filled.filledQuantity = 1;
  book.shown(part_filled);

  EXPECT_EQ(shown(book.listing({}, "DU111", since)),
            (std::vector<std::string>{"2000:1 NOT LISTED final", "2000:2 WORKING"}));
}

}  // namespace
}  // namespace orvane::ibkr
