// Outside texts through the program's own payload writers and the desktop shell into a real page (run under
// xvfb-run): the shell puts each payload into the page's script unparsed, so the writers alone must keep every
// text inside its string. The page's listener reports each payload with every string as its UTF-16 code units,
// so that "unchanged" means the same characters, not merely texts that print alike.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json/text_writer.hpp"
#include "core/state/event_sink.hpp"
#include "core/state/front_end_events.hpp"
#include "testkit/hostile_snapshot.hpp"
#include "testkit/hostile_texts.hpp"
#include "testkit/kit/content_encoding.hpp"
#include "testkit/temp_dir.hpp"
#include "webview/application.hpp"

namespace orvane::app {
namespace {

using nlohmann::json;
using platform::webview::Application;

const char* kPage = R"(<!doctype html><html><head><meta charset="UTF-8"><script type="module" src="./test.js"></script>
</head><body></body></html>)";

// Objects become lists of [key, value] pairs, so that key order and keys themselves are compared too.
const char* kScript = R"JS(
window.__ran = [];
const units = (s) => Array.from({ length: s.length }, (_, i) => s.charCodeAt(i));
const form = (v) =>
  typeof v === 'string' ? { s: units(v) }
  : Array.isArray(v) ? v.map(form)
  : v !== null && typeof v === 'object' ? Object.entries(v).map(([k, x]) => [units(k), form(x)])
  : v;
const ipc = window.__ORVANE_IPC__;
const received = [];
addEventListener('orvane-ipc', (e) => {
  const { event, payload } = e.detail;
  if (event.startsWith('orvane://')) return;
  if (event !== 'done') {
    received.push([event, form(payload)]);
    return;
  }
  ipc.post({ kind: 'invoke', cmd: 'report', args: { received, ran: window.__ran } });
});
ipc.post({ kind: 'ready' });
)JS";

json units(std::string_view utf8) {
  json out = json::array();
  for (std::size_t i = 0; i < utf8.size();) {
    const auto lead = static_cast<unsigned char>(utf8[i]);
    const int n = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    std::uint32_t code = n == 1 ? lead : lead & (0x3Fu >> (n - 1));
    for (int k = 1; k < n; ++k) code = (code << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3Fu);
    i += static_cast<std::size_t>(n);
    if (code < 0x10000) {
      out.push_back(code);
    } else {
      out.push_back(0xD800 + ((code - 0x10000) >> 10));
      out.push_back(0xDC00 + ((code - 0x10000) & 0x3FF));
    }
  }
  return out;
}

// What the page's form() makes of a payload that reads as `value`.
json page_form(const nlohmann::ordered_json& value) {
  if (value.is_string()) return {{"s", units(value.get_ref<const std::string&>())}};
  if (value.is_array() || value.is_object()) {
    json out = json::array();
    for (const auto& [key, element] : value.items()) {
      out.push_back(value.is_array() ? page_form(element) : json::array({units(key), page_form(element)}));
    }
    return out;
  }
  return json::parse(value.dump());
}

// The desktop's sink over the shell, keeping what it sent.
class ShellSink final : public core::EventSink {
 public:
  explicit ShellSink(Application& app) : app_(app) {}
  core::EmitResult emit(std::string_view event, std::string payload_json, const core::EventTarget& target) override {
    sent_.emplace_back(std::string(event), payload_json);
    return app_.emit_json(event, std::move(payload_json), target.label());
  }
  const std::vector<std::pair<std::string, std::string>>& sent() const { return sent_; }

 private:
  Application& app_;
  std::vector<std::pair<std::string, std::string>> sent_;
};

TEST(HostileTextsInAPage, ArriveInTheListenerAsTheTextsThemselvesAndNothingRuns) {
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs a display: run under xvfb-run";
  testkit::TempDir root("orvane-hostile-page");
  const std::string page_z = testkit::kit::encode_body(testkit::kit::ContentEncoding::Brotli, kPage);
  const std::string script_z = testkit::kit::encode_body(testkit::kit::ContentEncoding::Brotli, kScript);
  const auto bytes = [](const std::string& s) {
    return std::span<const unsigned char>(reinterpret_cast<const unsigned char*>(s.data()), s.size());
  };
  const platform::webview::EmbeddedFile files[] = {
      {"/index.html", "text/html", bytes(page_z), std::string_view(kPage).size()},
      {"/test.js", "text/javascript", bytes(script_z), std::string_view(kScript).size()}};
  const platform::webview::AssetTable table(files, {});

  platform::webview::ApplicationOptions options;
  options.assets = &table;
  options.content_security_policy = "default-src 'self';";
  options.data_dir = root / "data";
  options.cache_dir = root / "cache";

  std::optional<json> report;
  Application* running = nullptr;
  auto created = Application::create(options, [&](platform::webview::Call call, platform::webview::Reply reply) {
    if (call.command != "report") {
      reply(runtime::unexpected("unexpected command " + call.command));
      return;
    }
    report = std::move(call.args);
    reply(nullptr);
    running->quit(0);
  });
  ASSERT_TRUE(created) << created.error();
  Application& app = **created;
  running = &app;
  ASSERT_TRUE(app.create_window({.label = "main", .page = "index.html", .title = "t", .width = 400, .height = 300}));

  // Sent before the page listens: they wait for it and arrive in one delivery script, so a text that broke
  // that script would cost every event, not just its own.
  ShellSink sink(app);
  for (const auto& [name, text] : testkit::kHostileTexts) {
    const std::string t(text);
    ASSERT_TRUE(core::emit_state_update(sink, testkit::hostile_snapshot(t))) << name;
    ASSERT_TRUE(core::emit_trades_batch(sink, {core::TradeUpdatePayload{t, 1.25, 100, t}})) << name;
    ASSERT_TRUE(core::emit_named_event(sink, "l2-connection-status",
                                       {{"connected", true}, {"level", nullptr}, {"protocol", nullptr}, {"symbol", t}}))
        << name;
    std::string status;
    core::json::append_string(status, t);
    ASSERT_TRUE(sink.emit("depth-status", std::move(status), core::EventTarget::all_windows())) << name;
  }
  const auto sent = sink.sent();
  ASSERT_TRUE(app.emit_json("done", "null", ""));

  int code = 0;
  {
    // Ends the loop if the page never reports, so a broken page fails the test instead of hanging it.
    bool fired = false;
    std::jthread watchdog([&](std::stop_token stop) {
      std::mutex mutex;
      std::condition_variable_any cv;
      std::unique_lock lock(mutex);
      if (!cv.wait_for(lock, stop, std::chrono::seconds(60), [] { return false; }) && !stop.stop_requested()) {
        fired = true;
        app.quit(99);
      }
    });
    code = app.run();
    watchdog.request_stop();
    watchdog.join();
    EXPECT_FALSE(fired) << "the page never reported: a payload broke the delivery script";
  }
  EXPECT_EQ(code, 0);
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ((*report)["ran"], json::array()) << "a text ran as code";

  const json& received = (*report)["received"];
  ASSERT_EQ(received.size(), sent.size());
  for (std::size_t i = 0; i < sent.size(); ++i) {
    const auto& [event, text] = sent[i];
    const auto& hostile = testkit::kHostileTexts[i / 4];
    EXPECT_EQ(received[i][0], event) << hostile.name;
    EXPECT_EQ(received[i][1], page_form(nlohmann::ordered_json::parse(text))) << hostile.name << " in " << event;
    if (event == "depth-status") {
      EXPECT_EQ(received[i][1], json({{"s", units(core::json::sanitize_utf8(hostile.text))}})) << hostile.name;
    }
  }

  app.destroy_all_windows();
}

}  // namespace
}  // namespace orvane::app
