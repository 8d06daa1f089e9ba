/*
 * Runs the translations from TWS values to this program's orders, order keys and accounts against
 * expected results, with no gateway involved. The order tests start from open_order, which fills a
 * submitted order for 100 AAPL and leaves side, type and time in force to the caller, so a test
 * changes only the fields it is about. Conversion takes that order plus an optional status
 * message, and the tests cover both forms. Keys are checked in both directions, since a cancel has
 * to recover the ids from the text. Table rows stream their input into failure messages, because
 * one assertion line serves many rows.
 */
#include "ibkr/mapping.hpp"

#include <gtest/gtest.h>

#include <set>

namespace orvane::ibkr {
namespace {

TEST(IbkrOrderStatus, MapsTwsStatusTexts) {
  // The match is exact and case-sensitive. A text without a translation is upper-cased and passed
  // on, so "PendingCancel" becomes "PENDINGCANCEL", and "submitted" becomes "SUBMITTED" rather
  // than "WORKING".
  const std::pair<const char*, const char*> cases[] = {
      {"ApiPending", "PENDING"},   {"PendingSubmit", "PENDING"}, {"PreSubmitted", "PENDING"},
      {"Submitted", "WORKING"},    {"Filled", "FILLED"},         {"Cancelled", "CANCELLED"},
      {"ApiCancelled", "CANCELLED"}, {"Inactive", "REJECTED"},   {"PendingCancel", "PENDINGCANCEL"},
      {"submitted", "SUBMITTED"},  {"", ""},
  };
  for (const auto& [tws, ours] : cases) EXPECT_EQ(ibkr_order_status(tws), ours) << tws;
}

net::tws::OpenOrder open_order(std::string action, std::string type, std::string tif) {
  net::tws::OpenOrder o;
  o.order_id = 42;
  o.contract.symbol = "AAPL";
  o.order.action = std::move(action);
  o.order.order_type = std::move(type);
  o.order.tif = std::move(tif);
  o.order.total_quantity = 100;
  o.order.account = "DU123";
  o.state.status = "Submitted";
  return o;
}

TEST(IbkrOrderToOrder, MapsSideTypeAndTimeInForce) {
  struct Case {
    const char* action;
    const char* type;
    const char* tif;
    const char* side;
    const char* our_type;
    const char* our_tif;
  };
  // Both SSHORT and SLONG come out as a plain SELL. Types with a translation are renamed, as "STP
  // LMT" to "STOP_LIMIT", while TRAIL and MOC keep the TWS name.
  const Case cases[] = {
      {"BUY", "MKT", "DAY", "BUY", "MARKET", "DAY"},   {"SELL", "LMT", "GTC", "SELL", "LIMIT", "GTC"},
      {"SSHORT", "STP", "IOC", "SELL", "STOP", "IOC"}, {"SLONG", "STP LMT", "GTD", "SELL", "STOP_LIMIT", "GTD"},
      {"buy", "TRAIL", "FOK", "SELL", "TRAIL", "DAY"}, {"BUY", "MOC", "OPG", "BUY", "MOC", "DAY"},
  };
  for (const auto& c : cases) {
    const auto o = ibkr_order_to_order(open_order(c.action, c.type, c.tif), std::nullopt);
    EXPECT_EQ(o.side, c.side) << c.action;
    EXPECT_EQ(o.type, c.our_type) << c.type;
    EXPECT_EQ(o.tif, c.our_tif) << c.tif;
    // The time in force is written to two fields of the order, and they have to agree.
    EXPECT_EQ(o.timeInForce, c.our_tif) << c.tif;
  }
}

TEST(IbkrOrderToOrder, TakesFillsFromTheStatusWhenThereIsOne) {
  auto open = open_order("BUY", "LMT", "DAY");
  open.order.lmt_price = 189.5;
  open.client_id = 2001;
  open.perm_id = 90042;
  const auto alone = ibkr_order_to_order(open, std::nullopt);
  EXPECT_EQ(alone.account, "DU123");
  EXPECT_EQ(alone.orderId, "2001:42");
  EXPECT_EQ(alone.orderChainId, "2001:42");
  EXPECT_EQ(alone.instrument, "AAPL");
  EXPECT_EQ(alone.status, "WORKING");
  EXPECT_EQ(alone.quantity, 100);
  EXPECT_EQ(alone.limitPrice, 189.5);
  // With no status message the fills are unknown, which is reported as no value and not as zero.
  // The order's own state still supplies the status, here "Submitted" shown as WORKING.
  EXPECT_EQ(alone.filledQuantity, std::nullopt);
  EXPECT_EQ(alone.remainingQuantity, std::nullopt);
  EXPECT_EQ(alone.averagePrice, std::nullopt);
  EXPECT_EQ(alone.orderCode, std::nullopt);
  EXPECT_EQ(alone.finalStatus, std::nullopt);

  net::tws::OrderStatus st;
  st.order_id = 42;
  st.status = "Filled";
  st.filled = 100;
  st.remaining = 0;
  st.avg_fill_price = 189.4;
  // The status message overrides the order's own state: the order still says "Submitted", yet the
  // result is FILLED. A remaining quantity of 0 is kept as a real zero.
  const auto filled = ibkr_order_to_order(open, st);
  EXPECT_EQ(filled.status, "FILLED");
  EXPECT_EQ(filled.filledQuantity, 100);
  EXPECT_EQ(filled.remainingQuantity, 0);
  EXPECT_EQ(filled.averagePrice, 189.4);

  // The same status object is reused, so filled is still 100. Only the average price of 0 turns
  // into no value, since zero there means no price yet.
  st.status = "PreSubmitted";
  st.avg_fill_price = 0;
  const auto pending = ibkr_order_to_order(open, st);
  EXPECT_EQ(pending.status, "PENDING");
  EXPECT_EQ(pending.averagePrice, std::nullopt);
  EXPECT_EQ(pending.filledQuantity, 100);
}

// Two clients' order 7, two orders placed by hand (order id 0), and this connection's order before TWS has
// named its perm id: each its own key, and what a cancel reads back from it.
TEST(IbkrOrderKey, NamesWhoPlacedTheOrderAndReadsBack) {
  struct Case {
    std::int32_t client, order;
    std::int64_t perm;
    const char* key;
  } cases[] = {
      {2001, 7, 5551, "2001:7"}, {9, 7, 5552, "9:7"}, {0, 0, 5553, "0:0:5553"},
      {0, 0, 5554, "0:0:5554"},       {2001, 8, 0, "2001:8"},   {0, -3, 5555, "0:-3"},
  };
  std::set<std::string> keys;
  for (const auto& c : cases) {
    // The perm id joins the key only when the order id is 0, where client and order alone would
    // collide: 0, 0, 5553 gives "0:0:5553". A negative order id is already distinct, so 0, -3,
    // 5555 gives "0:-3".
    EXPECT_EQ(ibkr_order_key(c.client, c.order, c.perm), c.key);
    keys.insert(ibkr_order_key(c.client, c.order, c.perm));
    const auto ref = ibkr_parse_order_key(c.key);
    ASSERT_TRUE(ref) << c.key;
    EXPECT_EQ(ref->client_id, c.client) << c.key;
    EXPECT_EQ(ref->order_id, c.order) << c.key;
  }
  // A set drops duplicates, so an equal count proves that no two rows share a key.
  EXPECT_EQ(keys.size(), std::size(cases));
  // A bare number is this connection's own order id; anything else names no order.
  ASSERT_TRUE(ibkr_parse_order_key("+7"));
  EXPECT_EQ(ibkr_parse_order_key("+7")->client_id, std::nullopt);
  EXPECT_EQ(ibkr_parse_order_key("+7")->order_id, 7);
  // "99999999999" is all digits but does not fit a 32-bit order id. The others have an empty,
  // non-numeric or surplus part, and one bad part rejects the whole key.
  for (const char* bad : {"", "-", "abc", "99999999999", "2001:", ":7", "2001:7:", "2001:7:x", "2001:7:1:2", "a:7"}) {
    EXPECT_EQ(ibkr_parse_order_key(bad), std::nullopt) << bad;
  }
}

TEST(IbkrOrderToOrder, OnlyOrderTypesWithALimitShowTheLimitPrice) {
  // TWS writes a limit price of 0 for the orders that have none, whatever their type.
  const struct Case {
    const char* type;
    std::optional<double> tws_limit;
    std::optional<double> shown;
  } cases[] = {
      {"MKT", 0.0, std::nullopt},          {"MKT", 150.25, std::nullopt},   {"STP", 0.0, std::nullopt},
      {"STP", 150.25, std::nullopt},       {"MOC", 0.0, std::nullopt},      {"TRAIL", 0.0, std::nullopt},
      {"LMT", 0.0, std::nullopt},          {"LMT", 150.25, 150.25},         {"STP LMT", 0.0, std::nullopt},
      {"STP LMT", 150.25, 150.25},         {"TRAIL LIMIT", 150.25, 150.25}, {"LOC", 150.25, 150.25},
      {"LMT", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto open = open_order("BUY", c.type, "DAY");
    open.order.lmt_price = c.tws_limit;
    // The -1 appears only in the failure text, standing for a row without a limit price.
    EXPECT_EQ(ibkr_order_to_order(open, std::nullopt).limitPrice, c.shown)
        << c.type << " with a limit of " << c.tws_limit.value_or(-1);
  }
}

TEST(IbkrAccountFromId, PaperAccountsBeginWithDU) {
  // The prefix must be upper case and at the very start: "DU" alone counts as paper, "XDU1" does
  // not.
  const std::pair<const char*, bool> cases[] = {{"DU1234567", true}, {"DU", true}, {"du1234567", false},
                                                {"U1234567", false}, {"", false},  {"XDU1", false}};
  for (const auto& [id, paper] : cases) {
    const auto a = ibkr_account_from_id(id);
    EXPECT_EQ(a.id, id);
    EXPECT_EQ(a.accountCode, id);
    EXPECT_EQ(a.paperMoney, paper) << id;
    EXPECT_EQ(a.currency, "USD");
    EXPECT_EQ(a.cashType, std::nullopt);
    EXPECT_EQ(a.tradeAssetTypes, std::nullopt);
  }
}

}  // namespace
}  // namespace orvane::ibkr
