// The command channel's neutral half: which messages carry the key, what kind a message is, and the envelopes
// a page's post() resolves with.
#include <gtest/gtest.h>

#include <string>

#include "channel_key.hpp"
#include "page_message.hpp"
#include "reply_envelope.hpp"

namespace orvane::platform::webview {
namespace {

using nlohmann::json;

TEST(ChannelKey, OnlyAnObjectWithTheSameKeyTextCarriesIt) {
  const std::string key = random_channel_key();
  EXPECT_EQ(key.size(), 32u);
  EXPECT_NE(key, random_channel_key());
  EXPECT_TRUE(carries_channel_key(json{{"key", key}, {"kind", "ready"}}, key));
  for (const json& message : {json{{"kind", "ready"}}, json{{"key", key + "0"}}, json{{"key", 5}},
                              json::array({key}), json(key), json()}) {
    EXPECT_FALSE(carries_channel_key(message, key)) << message.dump();
  }
}

struct MessageCase {
  const char* name;
  const char* message;
  const char* read_as;
};

constexpr const char* kKey = "k3y";

// What the shell makes of a body: the refusal the poster gets, or the message's kind and contents.
std::string read(std::string_view body) {
  auto message = read_keyed_message(body, kKey);
  if (!message) return message.error();
  const PageMessage read = read_page_message(*message);
  if (auto* invoke = std::get_if<InvokeMessage>(&read)) return "invoke " + invoke->command + " " + invoke->args.dump();
  if (std::holds_alternative<ReadyMessage>(read)) return "ready";
  if (auto* window = std::get_if<WindowMessage>(&read)) return "window " + window->message.value("op", "");
  return "bad: " + std::get<BadMessage>(read).error;
}

class PageMessages : public ::testing::TestWithParam<MessageCase> {};

// The cases' messages carry the key as their first member.
TEST_P(PageMessages, Case) {
  EXPECT_EQ(read(std::string(R"({"key":"k3y",)") + (GetParam().message + 1)), GetParam().read_as);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, PageMessages,
    ::testing::Values(MessageCase{"Invoke", R"({"kind":"invoke","cmd":"connect","args":{"a":1}})",
                                  R"(invoke connect {"a":1})"},
                      MessageCase{"InvokeWithoutArgs", R"({"kind":"invoke","cmd":"c"})", "invoke c {}"},
                      MessageCase{"InvokeWithNullArgs", R"({"kind":"invoke","cmd":"c","args":null})", "invoke c {}"},
                      MessageCase{"InvokeWithoutCommand", R"({"kind":"invoke","args":{}})",
                                  "bad: invoke: cmd must be a text"},
                      MessageCase{"InvokeCommandNotText", R"({"kind":"invoke","cmd":7})",
                                  "bad: invoke: cmd must be a text"},
                      MessageCase{"Ready", R"({"kind":"ready"})", "ready"},
                      MessageCase{"Window", R"({"kind":"window","op":"title"})", "window title"},
                      MessageCase{"Unknown", R"({"kind":"shout"})", "bad: unknown message kind: shout"},
                      MessageCase{"KindNotText", R"({"kind":5,"op":["set_title"]})", "bad: unknown message kind: "},
                      MessageCase{"WrongKey", R"({"key":"k3", "kind":"ready"})", "refused: not the application's page"},
                      MessageCase{"NotJson", R"({"kind":"ready")", "refused: the call is not readable: parse error at line 1, column 28: syntax error while parsing object - "
                                  "unexpected end of input; expected '}'"}),
    [](const auto& info) { return std::string(info.param.name); });

// A call broken after its key: the parser's message would quote what it read last, the key included, and the
// refusal is logged and answered. Neither may hold any of the key.
TEST(PageMessages, ARefusalNeverQuotesTheKey) {
  const std::string key = random_channel_key();
  const std::string keyed = R"({"kind":"ready","key":")" + key + "\"";
  for (const std::string& body : {keyed + "}x", keyed + "x}", keyed + ",\"a\":tru}", keyed + ",\"a\":\"\x01\"}",
                                  R"({"key":")" + key + "\\q\"}", R"({"key":")" + key}) {
    auto message = read_keyed_message(body, key);
    ASSERT_FALSE(message) << body;
    EXPECT_EQ(message.error().rfind("refused: the call is not readable: parse error at line 1, column ", 0), 0u)
        << message.error();
    EXPECT_EQ(message.error().find(key.substr(0, 8)), std::string::npos) << message.error();
    EXPECT_EQ(message.error().find(key.substr(24)), std::string::npos) << message.error();
  }
}

// A page's call may nest as deep as it likes: in its arguments, beside them, or in a window operation. Copying,
// comparing, writing or even reading fields of a value that deep would overflow the loop thread's stack, so the
// call is refused while its text is read, and what is accepted is shallow enough for everything after.
TEST(PageMessages, DeepMessagesAreRefusedWhileTheirTextIsRead) {
  const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  struct Place {
    const char* name;
    std::string before;
    std::string after;
    const char* shallow_reads_as;
  };
  const Place places[] = {
      {"in args", R"({"key":"k3y","kind":"invoke","cmd":"c","args":{"a":)", "}}", "invoke c {\"a\":"},
      {"beside args", R"({"key":"k3y","kind":"invoke","cmd":"c","args":{},"b":)", "}", "invoke c {}"},
      {"in a window message", R"({"key":"k3y","kind":"window","op":"set_title","title":)", "}", "window set_title"},
      {"without the key", R"({"kind":"invoke","cmd":"c","args":)", "}", "refused: not the application's page"},
  };
  for (const Place& place : places) {
    for (const std::size_t depth : {100, 10'000, 1'000'000}) {
      const std::string answer = read(place.before + nested(depth) + place.after);
      if (depth == 100) {
        EXPECT_EQ(answer.rfind(place.shallow_reads_as, 0), 0u) << place.name << ": " << answer.substr(0, 80);
      } else {
        EXPECT_EQ(answer.substr(0, 100), "refused: the call is not readable: recursion limit exceeded")
            << place.name << " " << depth;
      }
    }
  }
}

TEST(ReplyEnvelopes, ValuesKeepTheirKeyOrderAndEverythingIsAscii) {
  EXPECT_EQ(ok_envelope(nlohmann::ordered_json{{"z", 1}, {"a", "\u2028\xff"}}),
            R"({"ok":true,"value":{"z":1,"a":"\u2028\ufffd"}})");
  EXPECT_EQ(ok_envelope(nullptr), R"({"ok":true,"value":null})");
  EXPECT_EQ(error_envelope("refused: \"x\""), R"({"ok":false,"error":"refused: \"x\""})");
  EXPECT_EQ(answer_envelope(runtime::unexpected(std::string(kNoAnswer))),
            R"({"ok":false,"error":"The command ended without an answer"})");
  EXPECT_EQ(answer_envelope(Answer(nlohmann::ordered_json(3))), R"({"ok":true,"value":3})");
}

}  // namespace
}  // namespace orvane::platform::webview
