/*
 * Checks how a websocket frame is cut at its `|` marks into a tracking id, decoded messages and
 * debug lines. Each test hands raw frame text to parse, which records debug output, runs
 * parse_ws_frame and flattens the result into strings, so that a table row can state the whole
 * outcome. The recorder is set up before the frame is parsed, because the lines are written during
 * parsing.
 */
#include "dxtrade/ws_frame.hpp"

#include <gtest/gtest.h>

#include "debug_capture.hpp"
#include "message_text.hpp"

namespace orvane::dxtrade {
namespace {

constexpr const char* kId = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char* kOtherId = "7C9E6679-7425-40DE-944B-E07FC1F90AE7";

struct Parsed {
  // "-" stands for no id, so its absence can be compared as plain text.
  std::string tracking_id;
  std::vector<std::string> messages;
  std::vector<std::string> lines;
};

Parsed parse(std::string_view frame) {
  testing::DebugLines debug;
  WsFrame f = parse_ws_frame(frame);
  Parsed out{f.tracking_id.value_or("-"), {}, {}};
  for (const DxMessage& m : f.messages) out.messages.push_back(testing::message_text(m));
  for (std::string& line : debug.messages()) {
    // Only this layer's own lines; the decoder's are its own tests' business.
    if (line.rfind("[ws] Got", 0) == 0 || line.rfind("[ws] Failed to parse envelope", 0) == 0 ||
        line.rfind("[ws] Non-JSON", 0) == 0) {
      out.lines.push_back(std::move(line));
    }
  }
  return out;
}

// The three account forms come back in the log as JSON: the number as 7, the string with its
// quotes as "A1", the missing one as null.
const std::string kQuote = R"({"type":"QUOTE","accountId":7,"body":[{"symbol":"A"}]})";
const std::string kTrade = R"({"type":"TRADE","accountId":"A1","body":[]})";
const std::string kSummary = R"({"type":"SUMMARY","body":[]})";

TEST(ParseWsFrame, SplitsTheFrameIntoItsParts) {
  using V = std::vector<std::string>;
  // Empty parts and short digit runs such as `54` leave neither message nor line. Thirty-six ones
  // are no tracking id either, so length alone does not make one. A broken part costs only itself:
  // the quote before it and the trade after it still arrive.
  const struct {
    std::string frame;
    const char* tracking_id;
    V messages;
    // Columns count from 1 within the part: in `{"type":"QUOTE","body":[}}` the stray `}` is
    // character 25. An invalid byte is shown as U+FFFD and counts as one character, which makes
    // the hello text 13 long. A repeated `type` in the envelope is an error, while a repeated key
    // inside the body keeps its last value.
    V lines;
  } cases[] = {
      {"", "-", {}, {}},
      {"|", "-", {}, {}},
      {"12345", "-", {}, {}},
      {"54|" + kQuote, "-", {"Quote [A bid=- ask=- last=- ts=- vol=-]"}, {"[ws] Got message type=QUOTE accountId=7"}},
      {std::string(kId) + "|" + kTrade, kId, {"Trade"}, {R"([ws] Got message type=TRADE accountId="A1")"}},
      {std::string(kId) + "|" + kOtherId, kId, {}, {std::string("[ws] Non-JSON frame part (36 chars): ") + kOtherId}},
      {std::string(36, '1') + "|" + kSummary, "-", {"Summary"}, {"[ws] Got message type=SUMMARY accountId=null"}},
      {kQuote + "|" + R"({"type":"QUOTE","body":[}})" + "|" + kTrade, "-",
       {"Quote [A bid=- ask=- last=- ts=- vol=-]", "Trade"},
       {"[ws] Got message type=QUOTE accountId=7",
        R"([ws] Failed to parse envelope: parse error at line 1, column 25: syntax error while parsing value - )"
        R"(unexpected '}'; expected '[', '{', or a literal | raw: {"type":"QUOTE","body":[}})",
        R"([ws] Got message type=TRADE accountId="A1")"}},
      {"  " + kSummary + "\n", "-", {"Summary"}, {"[ws] Got message type=SUMMARY accountId=null"}},
      {R"({"type":"QUOTE","type":"QUOTE"})", "-", {},
       {R"([ws] Failed to parse envelope: duplicate field `type` | raw: {"type":"QUOTE","type":"QUOTE"})"}},
      {R"({"type":"X","body":{"k":1,"k":2}})", "-", {R"(Ignored X {"k":2})"}, {"[ws] Got message type=X accountId=null"}},
      {"hello \xFF world", "-", {}, {"[ws] Non-JSON frame part (13 chars): hello \xEF\xBF\xBD world"}},
      {"{\"type\":\"\xFF\"}", "-", {},
       {"[ws] Failed to parse envelope: parse error at line 1, column 10: syntax error while parsing value - invalid "
        "string: ill-formed UTF-8 byte; last read: '\"\xEF\xBF\xBD' | raw: {\"type\":\"\xEF\xBF\xBD\"}"}},
  };
  for (const auto& c : cases) {
    const Parsed p = parse(c.frame);
    EXPECT_EQ(p.tracking_id, c.tracking_id) << c.frame;
    EXPECT_EQ(p.messages, c.messages) << c.frame;
    EXPECT_EQ(p.lines, c.lines) << c.frame;
  }
}

TEST(ParseWsFrame, CutsLoggedPartsToTheirFirstCharacters) {
  const std::string junk = "x" + std::string(400, 'y');
  const std::string bad_json = "{" + std::string(400, 'z');
  const Parsed p = parse(junk + "|" + bad_json);
  ASSERT_EQ(p.lines.size(), 2u);
  // The count gives the full length, 1 + 400 = 401, while the text stops after 200 characters: the
  // x and 199 y.
  EXPECT_EQ(p.lines[0], "[ws] Non-JSON frame part (401 chars): " + junk.substr(0, 200));
  // Raw envelope text is cut later, at 300 characters: the brace and 299 z.
  EXPECT_TRUE(p.lines[1].ends_with(" | raw: " + bad_json.substr(0, 300))) << p.lines[1];
}

// A pushed message nested deeper than any real one is dropped while its text is read, before anything copies,
// compares or writes it (each of which recurses once per level), and the frame's other messages still count.
TEST(ParseWsFrame, DeepMessagesAreDroppedWithTheirReasonAndTheFrameGoesOn) {
  for (const std::size_t depth : {100, 10'000, 1'000'000}) {
    const std::string deep = R"({"type":"X","body":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
    const Parsed p = parse(deep + "|" + kTrade);
    // A hundred levels are still within the limit, so this message comes through ahead of the
    // trade.
    if (depth == 100) {
      ASSERT_EQ(p.messages.size(), 2u);
      EXPECT_EQ(p.messages[0].rfind("Ignored X [[[", 0), 0u);
      continue;
    }
    EXPECT_EQ(p.messages, std::vector<std::string>{"Trade"}) << depth;
    // One line for the dropped message, one for the trade after it.
    ASSERT_EQ(p.lines.size(), 2u) << depth;
    EXPECT_EQ(p.lines[0], "[ws] Failed to parse envelope: recursion limit exceeded | raw: " + deep.substr(0, 300));
  }
}

}  // namespace
}  // namespace orvane::dxtrade
