/*
 * Feeds JSON texts to the readers for the server's message bodies and compares a short text
 * rendering of each record, or the exact error, with the expected line. Most readers take an
 * already parsed value, so those rows go through the shared body helper, which parses, reads and
 * then either shows the record or the error. The message envelope and the symbol search are read
 * straight from text, which lets them refuse repeated keys. The last test goes the other way and
 * checks the text written for a request.
 */
#include "dxtrade/wire_records.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace orvane::dxtrade {
namespace {

using nlohmann::json;

// Missing values print as a dash. Integers have their own overload so that large ones are printed
// digit by digit instead of passing through a double.
std::string opt(const std::optional<double>& v) { return v ? fmt::format("{}", *v) : "-"; }
std::string opt(const std::optional<std::int64_t>& v) { return v ? std::to_string(*v) : "-"; }
std::string opt(const std::optional<std::string>& v) { return v ? *v : "-"; }

// "error: …" or what `show` makes of the record.
template <class Read, class Show>
std::string body(Read read, const char* text, Show show) {
  // json::parse throws on malformed text, and that would end the test while its table is still
  // being built. Texts given to this helper must therefore be valid JSON with at most a wrong
  // shape. A key repeated in an object is already reduced to its last value at this point, so the
  // reader can't notice it.
  auto r = read(json::parse(text));
  return r ? show(*r) : "error: " + r.error().message;
}

// For rows where only the number of records or the failure matters. It also suits empty lists, on
// which the helpers using at(0) would throw.
template <class Read>
std::string count(Read read, const char* text) {
  return body(read, text, [](const auto& list) { return fmt::format("{} records", list.size()); });
}

// Keys must match exactly, so BID and Symbol are skipped beside bid and symbol. The array form
// goes by position: ["A",1,2.5,3,4] is symbol, bid, ask, mark, date. It may be shorter than five
// values but not longer. The date must be written as an integer: 12.0 and 1e3 are refused although
// they are whole numbers, and so is 9223372036854775808, which is one above the largest i64.
std::string quote(const char* text) {
  return body(read_quote_list, text, [](const std::vector<QuoteWire>& q) {
    return fmt::format("{} bid={} ask={} mark={} date={}", opt(q.at(0).symbol), opt(q.at(0).bid), opt(q.at(0).ask),
                       opt(q.at(0).markPrice), opt(q.at(0).date));
  });
}

// Summary prices may be numbers or text, unlike quote prices, where "12.5" is an error. NaN in
// either spelling counts as missing, just like null. Text must be a number from end to end:
// "12.5x" and "" fail as invalid, while "1e400" is well formed but too large for a double and gets
// its own message.
std::string day_high(const char* text) {
  return body(read_summary_list, text, [](const std::vector<SummaryWire>& s) { return opt(s.at(0).dayHigh); });
}

// Prints both side counts but only the best-placed entry, the first, of the bids; rows about asks
// are visible through the count or the error. A side that is left out is empty, whereas a side
// given as null is an error. Price, size and exchange code are needed for their records: an
// exchange without a size reads as 0, one without a code fails.
std::string first_level(const char* text) {
  return body(read_ladder_list, text, [](const std::vector<LadderBookWire>& books) {
    const LadderBookWire& b = books.at(0);
    std::string out = fmt::format("{}/{} bids={} asks={}", b.orderBookSymbol.symbol, b.orderBookSymbol.modelFilter,
                                  b.bids.size(), b.asks.size());
    // Books without bids are valid, as in the row with only a symbol, so the first level is read
    // only when there is one.
    if (!b.bids.empty()) {
      out += fmt::format(" {}x{}", b.bids[0].price, b.bids[0].size);
      for (const auto& e : b.bids[0].marketMakerTOs) out += fmt::format(" {}:{}", e.exchangeCode, e.size);
    }
    return out;
  });
}

// Expects at least one symbol with one print. Sizes may be fractional here, so 0.5 is kept, while
// a ladder size of 100.0 is refused. The array form of a print must be complete up to its price
// and size: [7,"Q"] ends with a length error.
std::string first_print(const char* text) {
  return body(read_time_and_sale_list, text, [](const std::vector<TimeAndSaleSymbolWire>& s) {
    const auto& p = s.at(0).list.at(0);
    return fmt::format("{} t={} ex={} {}x{} type={}", s[0].symbol, p.time, opt(p.exchangeCode), p.price, p.size,
                       opt(p.type));
  });
}

// The ids are shown as JSON because the reader keeps their type: 7 prints bare, "A1" with its
// quotes, and a null id as null. An id that is null is accepted, one that is missing is not. The
// object {} reads as no accounts at all, yet the empty array [] is an error; the array form needs
// at least its first value, as in [null].
std::string accounts(const char* text) {
  return body(read_accounts_body, text, [](const AccountsBody& b) {
    std::string out = b.currentAccount ? "current=" + b.currentAccount->id.dump() : "no current";
    for (const auto& a : b.availableAccounts) {
      // The flag has three states, so a missing one prints as a dash and not as false.
      out += fmt::format(" {} paper={}", a.id.dump(), a.paperMoney ? (*a.paperMoney ? "true" : "false") : "-");
    }
    return out;
  });
}

// The settings map may be empty but has to be present, and its values must be text: {"x":1} fails
// the whole body.
std::string settings(const char* text) {
  return body(read_user_settings_body, text, [](const UserSettingsBody& b) {
    return fmt::format("{} settings", b.settings.size());
  });
}

// Looks up one account and one instrument type, and at() throws if either is absent. A row that
// expects success must therefore hold A1 with STOCK in it.
std::string routes(const char* text) {
  return body(read_default_routes_body, text, [](const DefaultRoutesBody& b) {
    return b.defaultRoutes.at("A1").at("STOCK");
  });
}

// The quotes make the empty defaults visible. Only the order id is required; the other texts
// default to empty and the numbers to 0. Null is accepted for the reject reason, but not for the
// symbol. In array form the values go by position: in [7,"A1","C",0,"S","AAPL",10] the account is
// second, the state fifth, the symbol sixth and the requested quantity seventh, with defaults for
// the rest.
std::string locate_order(const char* text) {
  return body(read_short_locate_order_list, text, [](const std::vector<ShortLocateOrderWire>& l) {
    const auto& o = l.at(0);
    return fmt::format("{} acct='{}' sym='{}' state='{}' req={} offer={}@{} exp={} reason={}", o.orderId, o.accountId,
                       o.symbol, o.state, o.requestedQuantity, o.offerQuantity, o.offerPrice, o.expiresIn,
                       opt(o.rejectReason));
  });
}

// A missing allMetrics and a null one read the same. Equity is the third value of the array form,
// so [1,2,3] gives 3. A metric given as text is an error, while an unknown key such as note is
// skipped.
std::string metrics(const char* text) {
  return body(read_account_metrics_body, text, [](const AccountMetricsBody& b) {
    return b.allMetrics ? "equity=" + opt(b.allMetrics->equity) : std::string("no metrics");
  });
}

// The reading rules that every body shares, shown on the records where they matter.
TEST(WireRecords, ReadBodiesStrictlyByKindAndLenientlyByKey) {
  // Every row's result is computed while this table is initialised. An exception thrown inside a
  // helper therefore stops the test before any row is compared, whereas a wrong result only fails
  // its own row in the loop at the end.
  const struct {
    const char* what;
    std::string got;
    const char* expected;
  } cases[] = {
      {"unknown and case-changed keys", quote(R"([{"symbol":"A","extra":{"x":1},"BID":2,"Symbol":"B","bid":1.5}])"),
       "A bid=1.5 ask=- mark=- date=-"},
      {"array form", quote(R"([["A",1,2.5,3,4]])"), "A bid=1 ask=2.5 mark=3 date=4"},
      {"short array form", quote(R"([["A"]])"), "A bid=- ask=- mark=- date=-"},
      {"long array form", quote(R"([["A",1,2,3,4,5]])"), "error: invalid length 6, expected fewer elements in array"},
      {"empty list", count(read_quote_list, "[]"), "0 records"},
      {"list body as one object", count(read_quote_list, R"({"symbol":"A"})"),
       "error: invalid type: map, expected a sequence"},
      {"element of another type", count(read_quote_list, "[5]"), "error: invalid type: integer `5`, expected struct QuoteWire"},
      {"price as text", quote(R"([{"bid":"12.5"}])"), R"(error: invalid type: string "12.5", expected f64)"},
      {"integer", quote(R"([{"date":12}])"), "- bid=- ask=- mark=- date=12"},
      {"integer with fraction", quote(R"([{"date":12.5}])"), "error: invalid type: floating point `12.5`, expected i64"},
      {"integer written as float", quote(R"([{"date":12.0}])"), "error: invalid type: floating point `12.0`, expected i64"},
      {"integer with exponent", quote(R"([{"date":1e3}])"), "error: invalid type: floating point `1000.0`, expected i64"},
      {"integer above i64", quote(R"([{"date":9223372036854775808}])"),
       "error: invalid value: integer `9223372036854775808`, expected i64"},
      {"one bad element loses the list", count(read_trade_list, R"([{"symbol":"A"},{"volume":"1"}])"),
       R"(error: invalid type: string "1", expected i64)"},

      {"summary price as text", day_high(R"([{"dayHigh":"12.5"}])"), "12.5"},
      {"summary price with exponent text", day_high(R"([{"dayHigh":"1e3"}])"), "1000"},
      {"summary NaN", day_high(R"([{"dayHigh":"NaN"}])"), "-"},
      {"summary nan", day_high(R"([{"dayHigh":"nan"}])"), "-"},
      {"summary null", day_high(R"([{"dayHigh":null}])"), "-"},
      {"summary number", day_high(R"([{"dayHigh":7}])"), "7"},
      {"summary flag", day_high(R"([{"dayHigh":true}])"),
       R"(error: invalid type: boolean `true`, expected a float or the string "NaN")"},
      {"summary unparsable text", day_high(R"([{"dayHigh":"12.5x"}])"), "error: invalid float literal"},
      {"summary empty text", day_high(R"([{"dayHigh":""}])"), "error: invalid float literal"},
      {"summary text beyond a double", day_high(R"([{"dayHigh":"1e400"}])"), "error: number out of range"},
      {"summary text with a plus", day_high(R"([{"dayHigh":"+2.5"}])"), "2.5"},

      {"ladder level", first_level(R"([{"orderBookSymbol":{"symbol":"A","modelFilter":"ORDER"},)"
                                   R"("bids":[{"price":1.5,"size":100,"marketMakerTOs":[{"exchangeCode":"Q","size":60},)"
                                   R"({"exchangeCode":"N"}]}]}])"),
       "A/ORDER bids=1 asks=0 1.5x100 Q:60 N:0"},
      {"ladder size with fraction", first_level(R"([{"orderBookSymbol":["A","ORDER"],"bids":[{"price":1,"size":100.0}]}])"),
       "error: invalid type: floating point `100.0`, expected i64"},
      {"ladder level without size", first_level(R"([{"orderBookSymbol":["A","ORDER"],"asks":[{"price":1}]}])"),
       "error: missing field `size`"},
      {"ladder exchange without code", first_level(R"([{"orderBookSymbol":["A","ORDER"],"asks":[[1,2,[{"size":1}]]]}])"),
       "error: missing field `exchangeCode`"},
      {"ladder book without symbol", first_level(R"([{"bids":[]}])"), "error: missing field `orderBookSymbol`"},
      {"ladder short symbol array", first_level(R"([{"orderBookSymbol":["A"]}])"),
       "error: invalid length 1, expected struct LadderSymbolWire with 2 elements"},
      {"ladder short level array", first_level(R"([[["A","ORDER"],[[1.5]]]])"),
       "error: invalid length 1, expected struct LadderLevelWire with 3 elements"},
      {"ladder book array form", first_level(R"([[["A","COMPOSITE_REGIONAL"]]])"), "A/COMPOSITE_REGIONAL bids=0 asks=0"},
      {"ladder side null", first_level(R"([{"orderBookSymbol":["A","ORDER"],"bids":null}])"),
       "error: invalid type: null, expected a sequence"},

      {"print with fractional size", first_print(R"([{"symbol":"A","list":[{"time":7,"price":1.5,"size":0.5}]}])"),
       "A t=7 ex=- 1.5x0.5 type=-"},
      {"print without price", first_print(R"([{"symbol":"A","list":[{"time":7,"size":1}]}])"),
       "error: missing field `price`"},
      {"print array form", first_print(R"([["A",[[7,"Q",2,3,"T"]]]])"), "A t=7 ex=Q 2x3 type=T"},
      {"print short array", first_print(R"([["A",[[7,"Q"]]]])"),
       "error: invalid length 2, expected struct TimeAndSaleEntryWire with 5 elements"},
      {"symbol short array", first_print("[[]]"),
       "error: invalid length 0, expected struct TimeAndSaleSymbolWire with 2 elements"},

      {"accounts", accounts(R"({"currentAccount":{"id":7},"availableAccounts":[{"id":"A1","paperMoney":true},{"id":null}]})"),
       R"(current=7 "A1" paper=true null paper=-)"},
      {"accounts without keys", accounts("{}"), "no current"},
      {"account paper flag as text", accounts(R"({"availableAccounts":[{"id":1,"paperMoney":"true"}]})"),
       R"(error: invalid type: string "true", expected a boolean)"},
      {"account without id", accounts(R"({"availableAccounts":[{"accountCode":"X"}]})"), "error: missing field `id`"},
      {"accounts empty array form", accounts("[]"), "error: invalid length 0, expected struct AccountsBody with 2 elements"},
      {"accounts array form, current null", accounts("[null]"), "no current"},
      {"account short array form", accounts(R"([[]])"),
       "error: invalid length 0, expected struct DxTradeAccount with 6 elements"},

      {"settings empty", settings(R"({"settings":{}})"), "0 settings"},
      {"settings with a number", settings(R"({"settings":{"x":1}})"), "error: invalid type: integer `1`, expected a string"},
      {"settings missing", settings("{}"), "error: missing field `settings`"},
      {"settings short array", settings("[]"), "error: invalid length 0, expected struct UserSettingsBody with 1 element"},
      {"routes", routes(R"({"defaultRoutes":{"A1":{"STOCK":"SMART"}}})"), "SMART"},
      {"routes missing", routes("{}"), "error: missing field `defaultRoutes`"},
      {"routes flat", routes(R"({"defaultRoutes":{"A1":"SMART"}})"),
       R"(error: invalid type: string "SMART", expected a map)"},
      {"routes short array", routes("[]"), "error: invalid length 0, expected struct DefaultRoutesBody with 1 element"},

      {"locate order with only its id", locate_order(R"([{"orderId":7}])"),
       "7 acct='' sym='' state='' req=0 offer=0@0 exp=0 reason=-"},
      {"locate order reason null", locate_order(R"([{"orderId":7,"rejectReason":null}])"),
       "7 acct='' sym='' state='' req=0 offer=0@0 exp=0 reason=-"},
      {"locate order symbol null", locate_order(R"([{"orderId":7,"symbol":null}])"),
       "error: invalid type: null, expected a string"},
      {"locate order without id", locate_order(R"([{"symbol":"A"}])"), "error: missing field `orderId`"},
      {"locate order account as number", locate_order(R"([{"orderId":7,"accountId":5}])"),
       "error: invalid type: integer `5`, expected a string"},
      {"locate order array form", locate_order(R"([[7,"A1","C",0,"S","AAPL",10]])"),
       "7 acct='A1' sym='AAPL' state='S' req=10 offer=0@0 exp=0 reason=-"},
      {"locate order empty array form", locate_order("[[]]"),
       "error: invalid length 0, expected struct ShortLocateOrderWire with 15 elements"},

      {"metrics", metrics(R"({"allMetrics":{"equity":1000,"note":"x"}})"), "equity=1000"},
      {"metrics missing", metrics("{}"), "no metrics"},
      {"metrics null", metrics(R"({"allMetrics":null})"), "no metrics"},
      {"metrics as text", metrics(R"({"allMetrics":"x"})"), R"(error: invalid type: string "x", expected struct AccountMetrics)"},
      {"metric as text", metrics(R"({"allMetrics":{"equity":"5"}})"), R"(error: invalid type: string "5", expected f64)"},
      {"metrics array form", metrics(R"({"allMetrics":[1,2,3]})"), "equity=3"},
      {"destinations missing", body(read_short_locate_destinations_body, "{}",
                                    [](const auto& b) { return fmt::format("{} codes", b.destinationCodes.size()); }),
       "0 codes"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.expected) << c.what;
}

// Passes the text on unparsed, so syntax errors and repeated keys come from the reader itself.
// accountId and body are shown as JSON because they may be of any type; when left out, both print
// as null.
std::string envelope(std::string_view text) {
  auto e = read_ws_envelope(text);
  if (!e) return "error: " + e.error().message;
  return fmt::format("{} {} {}", e->type, e->accountId.dump(), e->body.dump());
}

// The envelope is read from text: here a repeated key is an error, except inside the body, which is kept.
TEST(WireRecords, ReadsTheEnvelopeStraightFromText) {
  // Repeated keys are refused at the top level even when the key is unknown, but inside the body
  // the last value wins, so bid 1 then 2 becomes 2. Only type is required, and the array form
  // takes one to three values. Blanks around the document are allowed; other text behind it is an
  // error. In that row the x is the 17th character, after 16 for the object, and the expected text
  // includes the JSON library's own wording.
  const struct {
    const char* text;
    const char* expected;
  } cases[] = {
      {R"({"type":"QUOTE","accountId":12,"body":[{"symbol":"A"}]})", R"(QUOTE 12 [{"symbol":"A"}])"},
      {R"( {"type":"QUOTE"}  )", "QUOTE null null"},
      {R"(["QUOTE"])", "QUOTE null null"},
      {R"(["QUOTE","A1",[]])", R"(QUOTE "A1" [])"},
      {R"({"type":"QUOTE","type":"TRADE"})", "error: duplicate field `type`"},
      {R"({"type":"QUOTE","x":1,"x":2})", "error: duplicate field `x`"},
      {R"({"type":"QUOTE","body":[{"bid":1,"bid":2}]})", R"(QUOTE null [{"bid":2}])"},
      {R"({"accountId":1})", "error: missing field `type`"},
      {R"({"type":7})", "error: invalid type: integer `7`, expected a string"},
      {R"([])", "error: invalid length 0, expected struct WsEnvelope with 3 elements"},
      {R"(["QUOTE",1,2,3])", "error: invalid length 4, expected fewer elements in array"},
      {R"("QUOTE")", R"(error: invalid type: string "QUOTE", expected struct WsEnvelope)"},
      {R"({"type":"QUOTE"}x)",
       "error: parse error at line 1, column 17: syntax error while parsing value - invalid literal; last read: "
       "'\"QUOTE\"}x'; expected end of input"},
  };
  for (const auto& c : cases) EXPECT_EQ(envelope(c.text), c.expected) << c.text;
}

// No root, an empty root and an empty list give no suggestions, but a null root is an error. A
// repeated key is refused within a suggestion, though not inside the value of an unknown key that
// is skipped anyway.
TEST(WireRecords, ReadsTheSymbolSearchAnswer) {
  const struct {
    const char* text;
    const char* expected;
  } cases[] = {
      {"{}", "0"},
      {R"({"root":{}})", "0"},
      {R"({"root":{"suggests":[{}]}})", "1: id=- name=- tick=-"},
      {R"({"root":{"suggests":[{"id":42,"name":"AAPL","tickSize":0.01,"extra":[1]}]}} )", "1: id=42 name=AAPL tick=0.01"},
      {R"({"root":{"suggests":[{"id":null}]}})", "1: id=- name=- tick=-"},
      {R"({"root":null})", "error: invalid type: null, expected struct MultiAssetSuggestResponse"},
      {R"({"root":{"suggests":[{"name":"A","name":"B"}]}})", "error: duplicate field `name`"},
      {R"({"root":{"suggests":[{"name":"A","x":{"k":1,"k":2}}]}})", "1: id=- name=A tick=-"},
      {R"({} {})", "error"},
  };
  for (const auto& c : cases) {
    // Takes the raw text rather than a parsed value, since parsing first would drop the repeated
    // keys that two of the rows are about.
    auto r = read_multi_asset_root(c.text);
    std::string got;
    if (!r) {
      // A bare "error" as the expectation means that any failure will do. It is used for the
      // second document behind the first, where the message is not fixed. The string_view makes
      // this a comparison of contents instead of pointers.
      got = std::string_view(c.expected) == "error" ? "error" : "error: " + r.error().message;
    } else if (r->root.suggests.empty()) {
      // Must be checked before the first suggestion is used, because both rows that expect 0 leave
      // the list empty.
      got = "0";
    } else {
      // A null id ends up missing and prints as a dash, whereas a number stays JSON and prints as
      // 42. The reference points into r, which lives to the end of the loop pass.
      const DxTradeSuggest& s = r->root.suggests[0];
      got = fmt::format("{}: id={} name={} tick={}", r->root.suggests.size(), s.id ? s.id->dump() : "-", opt(s.name),
                        opt(s.tickSize));
    }
    EXPECT_EQ(got, c.expected) << c.text;
  }
}

// Compares text, not parsed JSON, so the order of the fields and the lack of blanks are checked
// too: accountId, positionCode, symbol inside the key, and then requestId.
TEST(WireRecords, WritesTheClosePositionRequestCompactInFieldOrder) {
  // With no member set, the key is still written, as an empty object. Missing members are left out
  // instead of being written as null.
  EXPECT_EQ(to_json_text(ClosePositionRequest{{}, "r-1"}), R"({"positionKey":{},"requestId":"r-1"})");
  // Leaves out only the middle member, the position code, and shows that a quote inside the symbol
  // is escaped.
  EXPECT_EQ(to_json_text(ClosePositionRequest{{"A1", std::nullopt, "AA\"PL"}, "r"}),
            R"({"positionKey":{"accountId":"A1","symbol":"AA\"PL"},"requestId":"r"})");
  EXPECT_EQ(to_json_text(ClosePositionRequest{{"A1", "P9", "MSFT"}, "r"}),
            R"({"positionKey":{"accountId":"A1","positionCode":"P9","symbol":"MSFT"},"requestId":"r"})");
}

}  // namespace
}  // namespace orvane::dxtrade
