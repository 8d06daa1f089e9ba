// The symbol search and the instrument information against the fake server: the request on the wire, how the
// answers are read, and what a failed call tells the user.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "rest_broker_fixture.hpp"

namespace orvane::dxtrade::testing {
namespace {

using ::testing::StartsWith;

using DxSymbolLookupTest = DxRestTest;

// Both lookups are run for each query, on one broker, and the complete targets are compared, fixed
// parameters included. instrumentTypes appears twice in the search, once for each type, rather
// than as a joined list.
TEST_F(DxSymbolLookupTest, TheQueryGoesOutAsOneEncodedValue) {
  struct Case {
    const char* query;
    const char* search_target;
    const char* info_target;
  };
  // The queries hold the characters that would change the URL's structure if left raw: & splits
  // parameters, # starts a fragment, and + can be read as a space. For example, BRK/B+=#? must
  // arrive as BRK%2FB%2B%3D%23%3F.
  const std::vector<Case> cases{
      {"AAPL", "/api/suggest/multiasset?text=AAPL&instrumentTypes=STOCK&instrumentTypes=ETF&groupBy=NONE",
       "/api/instruments/info?symbol=AAPL&timezoneOffset=-300&withExDividends=true"},
      {"A&B C", "/api/suggest/multiasset?text=A%26B%20C&instrumentTypes=STOCK&instrumentTypes=ETF&groupBy=NONE",
       "/api/instruments/info?symbol=A%26B%20C&timezoneOffset=-300&withExDividends=true"},
      {"BRK/B+=#?",
       "/api/suggest/multiasset?text=BRK%2FB%2B%3D%23%3F&instrumentTypes=STOCK&instrumentTypes=ETF&groupBy=NONE",
       "/api/instruments/info?symbol=BRK%2FB%2B%3D%23%3F&timezoneOffset=-300&withExDividends=true"},
  };
  server.on("GET", "/api/suggest/multiasset", [](auto&) { return kit::Reply::text(200, "{}"); });
  server.on("GET", "/api/instruments/info", [](auto&) { return kit::Reply::text(200, R"({"symbol":"X"})"); });
  auto broker = make_broker();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    ASSERT_TRUE(broker->search_symbols(c.query));
    ASSERT_TRUE(broker->get_instrument_info(c.query));
    // The server's list grows from row to row, so the current pair is the last two entries, in the
    // order of the calls above. The size check stops the test before size() - 2 could wrap around.
    // The list is held in a local, which keeps the two references below valid.
    const auto sent = server.requests();
    ASSERT_GE(sent.size(), 2u);
    const auto& search = sent[sent.size() - 2];
    const auto& info = sent.back();
    EXPECT_EQ(search.target, c.search_target);
    EXPECT_EQ(info.target, c.info_target);
    for (const auto* r : {&search, &info}) {
      EXPECT_EQ(r->method, "GET");
      EXPECT_EQ(r->body, "");
      EXPECT_EQ(sent_header_names(*r), rest_header_names());
      EXPECT_EQ(r->header("X-CSRF-Token"), "csrf-0");
      EXPECT_EQ(r->header("X-Atmosphere-tracking-id"), kRestTracking);
      EXPECT_EQ(r->header("Cookie"), "DXTSESSION=login-0");
    }
  }
}

// The server's name becomes the record's symbol, and the whole list is compared, so the order of
// the suggestions counts as well as their fields.
TEST_F(DxSymbolLookupTest, SuggestionsBecomeMatchesInTheServersOrder) {
  // Builds a match with only the symbol set. Comparing with it also proves that the other fields
  // stayed at their defaults.
  const auto match = [](std::optional<std::string> symbol) {
    core::SymbolMatch m;
    m.symbol = std::move(symbol);
    return m;
  };
  // The record expected from the row with every field. The answer has the id as the number 42, and
  // the record holds it as text.
  core::SymbolMatch full;
  full.tickSize = 0.01;
  full.id = "42";
  full.symbol = "AAPL";
  full.description = "Apple Inc.";
  full.type = "STOCK";
  full.exchange = "NASDAQ";
  core::SymbolMatch string_id = match("SPY");
  string_id.id = "SPY:ARCA";

  struct Case {
    const char* name;
    const char* answer;
    std::vector<core::SymbolMatch> matches;
  };
  // A missing root, a missing suggests and an empty list all give an empty result, not an error.
  // Unknown keys such as currency and total are skipped. A null id, description or tickSize leaves
  // the field as if the key were not there, so the third form of an entry equals match("QQQ").
  const std::vector<Case> cases{
      {"no root", "{}", {}},
      {"no suggests", R"({"root":{}})", {}},
      {"empty list", R"({"root":{"suggests":[]}})", {}},
      {"every field, an extra key skipped",
       R"({"root":{"suggests":[{"id":42,"name":"AAPL","description":"Apple Inc.","type":"STOCK",)"
       R"("exchange":"NASDAQ","tickSize":0.01,"currency":"USD"}],"total":1}})",
       {full}},
      {"a string id, then null id and a name only",
       R"({"root":{"suggests":[{"id":"SPY:ARCA","name":"SPY"},{"id":null,"name":"SPYG"},{"name":"SPYD"}]}})",
       {string_id, match("SPYG"), match("SPYD")}},
      {"nulls count as missing",
       R"({"root":{"suggests":[{"name":"QQQ","description":null,"tickSize":null}]}})",
       {match("QQQ")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaces the answer for the row. The temporary broker below lives until the end of its
    // statement, and the result is stored by value, so found may be used after the broker is gone.
    server.on("GET", "/api/suggest/multiasset", [&](auto&) { return kit::Reply::text(200, c.answer); });
    auto found = make_broker()->search_symbols("A");
    ASSERT_TRUE(found) << found.error().to_string();
    EXPECT_EQ(*found, c.matches);
  }
}

// The numeric id 7001 is expected as text, and the unknown key sector does not disturb the
// reading. Type, currency, priceIncrement and lotSize are in the answer as well, but of these only
// priceIncrement is compared.
TEST_F(DxSymbolLookupTest, TheInstrumentIsReadIntoTheRecord) {
  server.on("GET", "/api/instruments/info", [](auto&) {
    return kit::Reply::text(200, R"({"id":7001,"symbol":"AAPL","description":"Apple Inc.","type":"STOCK",)"
                                 R"("currency":"USD","precision":2,"priceIncrement":0.01,"lotSize":1,"open":true,)"
                                 R"("additionalFields":{"EASY_TO_BORROW":"true"},"sector":"Technology"})");
  });
  auto instrument = make_broker()->get_instrument_info("AAPL");
  ASSERT_TRUE(instrument) << instrument.error().to_string();
  EXPECT_EQ(instrument->id, "7001");
  EXPECT_EQ(instrument->symbol, "AAPL");
  EXPECT_EQ(instrument->description, "Apple Inc.");
  EXPECT_EQ(instrument->precision, 2);
  // Exact equality works because the JSON text and the C++ literal are the same decimal and so
  // give the same double.
  EXPECT_EQ(instrument->priceIncrement, 0.01);
  EXPECT_EQ(instrument->open, true);
  EXPECT_EQ(instrument->additionalFields, (std::map<std::string, std::string>{{"EASY_TO_BORROW", "true"}}));
}

// Two kinds of failure are told apart: an error status gives an HTTP error with status, URL and
// body, while a 200 whose body can't be read gives an IO error.
TEST_F(DxSymbolLookupTest, AFailedLookupSaysWhatFailed) {
  enum class Call { Search, Info };
  struct Case {
    const char* name;
    Call call;
    int status;
    const char* body;
    std::string error_start;  // the whole text for an error status
  };
  // Built at run time because the error quotes the full URL, which starts with this server's base
  // address.
  const auto http_from = [&](int status, const char* path) {
    return "HTTP error: HTTP " + std::to_string(status) + " from " + server.base_url() + path;
  };
  // The unreadable answers cover HTML, values of a wrong type, text after the end of the document,
  // and a key given twice. The last one is refused rather than letting one of the two values win.
  const std::vector<Case> cases{
      {"search 404", Call::Search, 404, "no such page",
       http_from(404, "/api/suggest/multiasset?text=AB&instrumentTypes=STOCK&instrumentTypes=ETF&groupBy=NONE") +
           ": no such page"},
      {"info 404", Call::Info, 404, "gone",
       http_from(404, "/api/instruments/info?symbol=AB&timezoneOffset=-300&withExDividends=true") + ": gone"},
      {"info HTML with 200", Call::Info, 200, "<html><body>Maintenance</body></html>",
       "IO error: Failed to read JSON: "},
      {"search with a wrong type", Call::Search, 200, R"({"root":{"suggests":[{"name":5}]}})",
       "IO error: Failed to read JSON: "},
      {"search with trailing text", Call::Search, 200, R"({"root":{}} x)", "IO error: Failed to read JSON: "},
      {"info with a repeated key", Call::Info, 200, R"({"symbol":"A","symbol":"B"})",
       "IO error: Failed to read JSON: "},
      {"info with a wrong type", Call::Info, 200, R"({"precision":"2"})", "IO error: Failed to read JSON: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both paths get the same answer, so only the row's call decides which reader sees it.
    const auto reply = [&](auto&) { return kit::Reply::text(c.status, c.body); };
    server.on("GET", "/api/suggest/multiasset", reply);
    server.on("GET", "/api/instruments/info", reply);
    auto broker = make_broker();
    // error() is read without a check, so every row must describe a call that fails. The text is
    // copied out before the temporary result is destroyed.
    const auto error = c.call == Call::Search ? broker->search_symbols("AB").error().to_string()
                                              : broker->get_instrument_info("AB").error().to_string();
    // For an error status the whole text is known. For the others only the start is fixed, and the
    // size check proves that a description follows it.
    if (c.status >= 400) {
      EXPECT_EQ(error, c.error_start);
    } else {
      EXPECT_THAT(error, StartsWith(c.error_start));
      EXPECT_GT(error.size(), c.error_start.size()) << "the reader's own description follows";
    }
  }

  auto unreachable = make_broker("D1", refusing_base_url());
  // The braces copy both errors into a list that lives as long as the loop, so they outlast the
  // results they came from. Only the kind is checked, since the rest of the text is the HTTP
  // client's.
  for (const auto& error :
       {unreachable->search_symbols("AB").error(), unreachable->get_instrument_info("AB").error()}) {
    EXPECT_TRUE(error.is<core::CoreError::Http>()) << error.to_string();
  }
}

}  // namespace
}  // namespace orvane::dxtrade::testing
