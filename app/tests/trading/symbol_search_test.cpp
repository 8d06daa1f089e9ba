/*
 * Follows a symbol query through its sources: the instruments in the snapshot, then the broker's
 * symbol search, then the instrument details, where the first source with a result ends the
 * search. FakeBroker records its calls, and the tests use that record to prove which source was
 * asked. The remaining tests cover the borrow status, the JSON form of a result and the
 * subscription to quotes.
 */
#include "app/trading/symbol_search.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "desk_fixture.hpp"

namespace orvane::app {
namespace {

using testing::DeskTest;
using testing::instrument;
using testing::Op;
using ::testing::ElementsAre;
using Fields = std::map<std::string, std::string>;

// The first key containing EASY_TO_BORROW decides alone, and only the exact value "true" gives
// ETB; every other value in these cases, even an empty one, gives HTB. Without such a key there is
// no status. The map is sorted, so A_EASY_TO_BORROW with "no" is met before B_EASY_TO_BORROW with
// "true", and the answer is HTB.
TEST(BorrowStatus, FromTheFirstKeyThatNamesEasyToBorrow) {
  struct Case {
    const char* name;
    // An absent map and an empty one are separate cases with the same result.
    std::optional<Fields> fields;
    std::optional<std::string> status;
  };
  const std::vector<Case> cases{
      {"true", Fields{{"EASY_TO_BORROW", "true"}}, "ETB"},
      {"True in another case", Fields{{"EASY_TO_BORROW", "True"}}, "HTB"},
      {"false", Fields{{"EASY_TO_BORROW", "false"}}, "HTB"},
      {"empty value", Fields{{"EASY_TO_BORROW", ""}}, "HTB"},
      {"key inside a longer key", Fields{{"SHORT_EASY_TO_BORROW_FLAG", "true"}}, "ETB"},
      {"key in lower case", Fields{{"easy_to_borrow", "true"}}, std::nullopt},
      {"only the key is searched", Fields{{"NOTE", "EASY_TO_BORROW"}}, std::nullopt},
      {"first in map order decides", Fields{{"A_EASY_TO_BORROW", "no"}, {"B_EASY_TO_BORROW", "true"}}, "HTB"},
      {"empty map", Fields{}, std::nullopt},
      {"no map", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(borrow_status_of(c.fields), c.status);
  }
}

TEST(SymbolFoundJson, KeysInAscendingOrderWithNullStatus) {
  // An unknown status keeps its key with a null, so the front end always finds the same three keys
  // in these results.
  EXPECT_EQ(nlohmann::ordered_json(to_json({"AAPL", "Apple Inc", std::nullopt})).dump(),
            R"({"borrow_status":null,"description":"Apple Inc","symbol":"AAPL"})");
  EXPECT_EQ(nlohmann::ordered_json(to_json({"X", "", "ETB"})).dump(),
            R"({"borrow_status":"ETB","description":"","symbol":"X"})");
}

core::SymbolMatch match(std::optional<std::string> symbol, std::optional<std::string> description = std::nullopt) {
  core::SymbolMatch m;
  m.symbol = std::move(symbol);
  m.description = std::move(description);
  return m;
}

class SearchSymbolTest : public DeskTest {
 protected:
  // Replaces the whole snapshot: the new one has these instruments and otherwise default values.
  void hold(std::vector<core::Instrument> instruments) {
    core::AppState s;
    s.instruments = std::move(instruments);
    set_snapshot(std::move(s));
  }
  nlohmann::json search(const std::string& query) {
    auto answer = call("search_symbol", {{"query", query}});
    EXPECT_TRUE(answer) << answer.error();
    // The answer is parsed into plain json, so comparisons ignore the order of keys. A failed call
    // gives the text "failed" because null is a valid answer, the one for a symbol found nowhere.
    return answer ? nlohmann::json::parse(answer->dump()) : nlohmann::json("failed");
  }
  static nlohmann::json found(const char* symbol, const char* description, std::optional<const char*> status) {
    return {{"symbol", symbol},
            {"description", description},
            {"borrow_status", status ? nlohmann::json(*status) : nlohmann::json(nullptr)}};
  }
};

TEST_F(SearchSymbolTest, SnapshotAnswersWithoutAskingTheBroker) {
  connect();
  auto etb = instrument("AAPL", "1", "Apple Inc");
  etb.additionalFields = Fields{{"EASY_TO_BORROW", "true"}};
  // The order is part of the test. The instrument without a symbol comes first and has to be
  // skipped, and AAL stands before AAPL, so the prefix "AA" must end at AAL.
  hold({instrument(std::nullopt, "0", "no symbol"), instrument("AAL", "2", "American Airlines"), etb,
        instrument("aapl", "3"), instrument("TSLA", "4")});

  struct Case {
    const char* query;
    nlohmann::json answer;
  };
  // The query's case does not matter, and an exact match goes before a prefix: "aapl" gives AAPL
  // with its status, while "AAP" equals no symbol, does not begin AAL, and so reaches AAPL as
  // well.
  const std::vector<Case> cases{
      {"aapl", found("AAPL", "Apple Inc", "ETB")},
      // No exact AA: the first stored symbol beginning with it.
      {"AA", found("AAL", "American Airlines", std::nullopt)},
      // The empty query is a prefix of every symbol; instruments without one are skipped.
      {"", found("AAL", "American Airlines", std::nullopt)},
      // The stored text is answered as stored, with an empty description.
      {"AAP", found("AAPL", "Apple Inc", "ETB")},
      {"tsl", found("TSLA", "", std::nullopt)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(search(c.query), c.answer);
  }
  // The broker is connected and could have been asked, so the empty record shows that the snapshot
  // was enough.
  EXPECT_TRUE(broker_->calls().empty());
}

TEST_F(SearchSymbolTest, LowerCaseStoredSymbolIsFoundByThePrefixPass) {
  // The only stored symbol differs from the query in case; it is found all the same and answered
  // in its stored spelling.
  hold({instrument("aapl", "3", "stored in lower case")});
  EXPECT_EQ(search("AAPL"), found("aapl", "stored in lower case", std::nullopt));
}

TEST_F(SearchSymbolTest, ThenTheBrokerSearchThenTheInstrumentDetails) {
  connect();
  struct Case {
    const char* name;
    std::vector<core::SymbolMatch> matches;
    bool search_fails;
    std::optional<core::Instrument> details;  // nothing: the details fail
    nlohmann::json answer;
    // The exact sequence of broker calls, which shows where the search stopped.
    std::vector<Op> asked;
  };
  auto htb = instrument("AAPL", "1", "Apple Inc");
  htb.additionalFields = Fields{{"EASY_TO_BORROW", "false"}};
  // Any match ends the search, even one without a symbol, which is answered with empty texts. The
  // borrow status comes from the details alone, so answers built from a match have none. A failed
  // search goes on to the details just as an empty one does, and if both fail the answer is null,
  // not an error.
  const std::vector<Case> cases{
      {"exact match preferred",
       {match("AAPLW", "warrant"), match("AAPL", "Apple Inc")},
       false,
       std::nullopt,
       found("AAPL", "Apple Inc", std::nullopt),
       {Op::SearchSymbols}},
      {"else the first match",
       {match("AAPLW", "warrant"), match("AAPLX")},
       false,
       std::nullopt,
       found("AAPLW", "warrant", std::nullopt),
       {Op::SearchSymbols}},
      {"match without symbol or description",
       {match(std::nullopt)},
       false,
       std::nullopt,
       found("", "", std::nullopt),
       {Op::SearchSymbols}},
      {"empty search, details with borrow status",
       {},
       false,
       htb,
       found("AAPL", "Apple Inc", "HTB"),
       {Op::SearchSymbols, Op::GetInstrumentInfo}},
      {"failed search, details without fields",
       {},
       true,
       instrument("AAPL", "1", "Apple Inc"),
       found("AAPL", "Apple Inc", std::nullopt),
       {Op::SearchSymbols, Op::GetInstrumentInfo}},
      {"both fail", {}, true, std::nullopt, nullptr, {Op::SearchSymbols, Op::GetInstrumentInfo}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new broker for each case starts with an empty record and no failures left over from the
    // case before.
    auto broker = std::make_shared<testkit::FakeBroker>();
    state_->broker.store_broker(broker);
    broker->set_search_results(c.matches);
    if (c.search_fails) broker->fail(Op::SearchSymbols, core::CoreError::http("search down"));
    if (c.details) {
      broker->set_instrument(*c.details);
    } else {
      // In the cases with matches this failure is never met, because the details are not asked
      // for.
      broker->fail(Op::GetInstrumentInfo, core::CoreError::http("404"));
    }
    EXPECT_EQ(search("aapl"), c.answer);
    std::vector<Op> asked;
    for (const auto& made : broker->calls()) {
      asked.push_back(made.op);
      EXPECT_THAT(made.args, ElementsAre("AAPL"));  // upper-cased for the broker
    }
    EXPECT_EQ(asked, c.asked);
  }
}

TEST_F(SearchSymbolTest, NotConnectedOnlyAfterTheSnapshotMissed) {
  EXPECT_EQ(error_of(call("search_symbol", {{"query", "aapl"}})), "Not connected");
  // A snapshot kept after a disconnect still answers what it holds.
  hold({instrument("AAPL", "1", "Apple Inc")});
  EXPECT_EQ(search("aapl"), found("AAPL", "Apple Inc", std::nullopt));
  // The same snapshot has no MSFT, so this query needs the broker and fails for want of one.
  EXPECT_EQ(error_of(call("search_symbol", {{"query", "msft"}})), "Not connected");
  // What would go to the broker is checked; the snapshot lookup sends nothing anywhere.
  connect();
  // The line break is refused only now that the query has missed the snapshot and would be sent
  // on.
  EXPECT_EQ(error_of(call("search_symbol", {{"query", "MS\nFT"}})), "Invalid query: control characters are not allowed");
  EXPECT_TRUE(broker_->calls().empty());
}

class SubscribeQuotesTest : public DeskTest {};

TEST_F(SubscribeQuotesTest, SymbolsGoAsReceived) {
  EXPECT_EQ(error_of(call("subscribe_quotes", {{"symbols", {"AAPL"}}})), "Not connected");
  connect();
  struct Case {
    nlohmann::json symbols;
    std::string sent;
  };
  // Case and order are kept, and an empty list is still passed to the broker. The fake broker
  // records the whole list as one text, such as "[aapl,MSFT]".
  for (const auto& c : std::vector<Case>{{{"aapl", "MSFT"}, "[aapl,MSFT]"}, {nlohmann::json::array(), "[]"}}) {
    auto answer = call("subscribe_quotes", {{"symbols", c.symbols}});
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, nullptr);
    EXPECT_THAT(broker_->calls_of(Op::SubscribeQuotes).back().args, ElementsAre(c.sent));
  }
  // Only the next call fails. The empty list used for it shows again that such a list reaches the
  // broker.
  broker_->fail_next(Op::SubscribeQuotes, core::CoreError::websocket("closed"));
  EXPECT_EQ(error_of(call("subscribe_quotes", {{"symbols", nlohmann::json::array()}})),
            "Subscribe failed: WebSocket error: closed");
  // A single text where a list is expected is refused.
  EXPECT_FALSE(call("subscribe_quotes", {{"symbols", "AAPL"}}));
}

// The job takes the broker directly, so no dispatcher or shared state is needed, and it tells its
// caller whether the subscription succeeded.
TEST(ConnectSymbolQuotesJob, SubscribesTheOneSymbol) {
  auto broker = std::make_shared<testkit::FakeBroker>();
  EXPECT_TRUE(connect_symbol_quotes_job(broker, "AAPL"));
  broker->fail_next(Op::SubscribeQuotes, core::CoreError::http("no"));
  EXPECT_FALSE(connect_symbol_quotes_job(broker, "MSFT"));
  // The failed call is recorded too, hence two.
  ASSERT_EQ(broker->count(Op::SubscribeQuotes), 2u);
  EXPECT_THAT(broker->calls_of(Op::SubscribeQuotes)[0].args, ElementsAre("[AAPL]"));
  EXPECT_THAT(broker->calls_of(Op::SubscribeQuotes)[1].args, ElementsAre("[MSFT]"));
}

}  // namespace
}  // namespace orvane::app
