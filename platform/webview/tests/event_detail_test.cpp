#include "event_detail.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace orvane::platform::webview {
namespace {

using nlohmann::json;

// The payload goes in unparsed; what the page's script reads must still be the payload the writer meant, and the
// detail text must hold no raw line separator, which older JavaScript would end the delivery script's line at.
TEST(EventDetail, CarriesThePayloadUnchangedWithLineSeparatorsEscaped) {
  const struct {
    const char* payload;
    const char* text_in_detail;
  } cases[] = {
      {R"({"z":1,"a":[true,null,-2.5e-07]})", R"({"z":1,"a":[true,null,-2.5e-07]})"},
      {"\"a\xE2\x80\xA8" "b\xE2\x80\xA9" "c\"", R"("a\u2028b\u2029c")"},
      {"[\"\xE2\x80\xA8\xE2\x80\xA8\",\"\xE2\x80\x94\xE2\x80\xA8\"]", R"(["\u2028\u2028","—\u2028"])"},
      {R"("\u2028 written as an escape already")", R"("\u2028 written as an escape already")"},
      {R"("\"); alert(1); (\"")", R"("\"); alert(1); (\"")"},
      {"[]", "[]"},
  };
  for (const auto& c : cases) {
    const std::string detail = event_detail("state-update", "main", c.payload);
    EXPECT_EQ(detail, std::string(R"({"event":"state-update","target":"main","payload":)") + c.text_in_detail + "}")
        << c.payload;
    EXPECT_EQ(detail.find("\xE2\x80\xA8"), std::string::npos);
    EXPECT_EQ(detail.find("\xE2\x80\xA9"), std::string::npos);
    EXPECT_EQ(json::parse(detail)["payload"], json::parse(c.payload)) << c.payload;
  }
}

// Our writers never make anything else, so only a debug build spends a parse on proving it.
TEST(EventDetailDeathTest, ADebugBuildStopsAtAPayloadThatIsNotOneJsonValue) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const char* bad : {R"({"a":)", R"(1]); alert(1); ([)", "\"\xff\"", "", "1 2"}) {
    EXPECT_DEBUG_DEATH((void)event_detail("bad", "", bad), "one JSON text") << bad;
  }
}

}  // namespace
}  // namespace orvane::platform::webview
