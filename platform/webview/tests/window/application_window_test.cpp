// The web-view shell in a real window (run under xvfb-run): a test page served from its own asset table reports
// what it saw through a command, and the test checks it.
#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "webview/application.hpp"

namespace orvane::platform::webview {
namespace {

using nlohmann::json;

const char* kPage = R"(<!doctype html><html><head><meta charset="UTF-8"><script type="module" src="./test.js"></script>
</head><body></body></html>)";

// Events emitted before the page said it was ready must reach it afterwards, in order; everything else is asked
// of the shell the way the front end asks it.
const char* kScript = R"JS(
const seen = [];
let resized = null;
addEventListener('orvane-ipc', (e) => {
  if (e.detail.event === 'orvane://resize') resized = e.detail.payload;
  else if (!e.detail.event.startsWith('orvane://')) seen.push([e.detail.event, e.detail.target, e.detail.payload]);
});
const ipc = window.__ORVANE_IPC__;
const call = (cmd, args) => ipc.post({ kind: 'invoke', cmd, args: args || {} });
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
(async () => {
  await sleep(300);
  const before = seen.slice();
  await ipc.post({ kind: 'ready' });
  await sleep(300);
  const unkeyed = await window.webkit.messageHandlers.orvane
    .postMessage({ kind: 'invoke', cmd: 'unkeyed', args: {} })
    .then((t) => JSON.parse(t), (e) => ({ ok: false, error: String(e) }));
  const dropped = await call('drop');
  const threaded = await call('threaded', { n: 41 });
  const s = document.createElement('script');
  s.textContent = 'window.__inline = true;';
  document.head.appendChild(s);
  const resize = await ipc.post({ kind: 'window', op: 'set_size', width: 640, height: 480 });
  for (let i = 0; i < 50 && !(resized && resized.width === 640); i++) await sleep(50);
  const title = await ipc.post({ kind: 'window', op: 'set_title', title: 'Orvane2 vtest' })
    .then(() => ipc.post({ kind: 'window', op: 'title' }));
  const badOp = await ipc.post({ kind: 'window', op: 'set_size', width: 'wide', height: 1 });
  const badKind = await ipc.post({ kind: 5, op: ['set_title'] });
  await call('report', { before, seen, unkeyed, dropped, threaded, inline: !!window.__inline, resize, resized,
                         title, badOp, badKind, search: location.search });
})();
)JS";

std::vector<unsigned char> brotli(const std::string& text) {
  std::vector<unsigned char> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
  std::size_t size = out.size();
  BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, text.size(),
                        reinterpret_cast<const std::uint8_t*>(text.data()), &size, out.data());
  out.resize(size);
  return out;
}

// Ends the loop if the page never reports, so a broken page fails the test instead of hanging it.
class Watchdog {
 public:
  Watchdog(Application& app, std::chrono::seconds limit)
      : thread_([this, &app, limit] {
          std::unique_lock lock(mutex_);
          if (!done_cv_.wait_for(lock, limit, [this] { return done_; })) {
            fired_ = true;
            app.quit(99);
          }
        }) {}
  ~Watchdog() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    done_cv_.notify_all();
    thread_.join();
  }
  bool fired() const { return fired_; }

 private:
  std::mutex mutex_;
  std::condition_variable done_cv_;
  bool done_ = false;
  bool fired_ = false;
  std::thread thread_;
};

TEST(ApplicationWindow, CommandsEventsAndWindowOperationsReachTheRealPage) {
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs a display: run under xvfb-run";
  const auto root = std::filesystem::temp_directory_path() / ("orvane-webview-test-" + std::to_string(::getpid()));
  const std::string page(kPage), script(kScript);
  const auto page_z = brotli(page), script_z = brotli(script);
  const EmbeddedFile files[] = {{"/index.html", "text/html", page_z, page.size()},
                                {"/test.js", "text/javascript", script_z, script.size()}};
  const AssetTable table(files, {});

  ApplicationOptions options;
  options.assets = &table;
  options.content_security_policy = "default-src 'self';";
  options.data_dir = root / "data";
  options.cache_dir = root / "cache";
  options.window_operation_labels = {"main"};

  std::optional<json> report;
  std::vector<std::string> commands;
  Application* running = nullptr;
  auto created = Application::create(options, [&](Call call, Reply reply) {
    commands.push_back(call.command);
    EXPECT_EQ(call.window_label, "main");
    if (call.command == "drop") return;
    if (call.command == "threaded") {
      const int n = call.args.value("n", 0);
      std::thread([reply, n] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        reply(nlohmann::ordered_json(n + 1));
      }).detach();
      return;
    }
    if (call.command == "report") {
      report = call.args;
      reply(nullptr);
      running->quit(0);
      return;
    }
    reply(runtime::unexpected(std::string("unexpected command ") + call.command));
  });
  ASSERT_TRUE(created) << created.error();
  Application& app = **created;
  running = &app;

  ASSERT_TRUE(app.create_window({.label = "main", .page = "index.html?view=x", .title = "t", .width = 400,
                                 .height = 300}));
  EXPECT_FALSE(app.create_window({.label = "main"})) << "labels are unique";
  std::thread([&app] {
    EXPECT_FALSE(app.show_window("main")) << "a window call from another thread";
  }).join();
  // Before the page exists: these must wait for it.
  app.emit("early-1", {{"n", 1}}, "");
  app.emit("early-2", nlohmann::ordered_json::array({2}), "main");
  EXPECT_TRUE(app.emit_json("early-3", R"({"z":1,"a":[true]})", "main"));
  int code = 0;
  {
    Watchdog watchdog(app, std::chrono::seconds(30));
    code = app.run();
    EXPECT_FALSE(watchdog.fired()) << "the page never reported";
  }
  EXPECT_EQ(code, 0);
  ASSERT_TRUE(report.has_value());
  const json& r = *report;
  EXPECT_EQ(r["before"], json::array()) << "delivered before the page was ready";
  EXPECT_EQ(r["seen"], json::parse(R"([["early-1","",{"n":1}],["early-2","main",[2]],["early-3","main",{"z":1,"a":[true]}]])"));
  EXPECT_EQ(r["unkeyed"]["ok"], false);
  EXPECT_NE(r["unkeyed"]["error"].get<std::string>().find("refused"), std::string::npos);
  EXPECT_EQ(std::count(commands.begin(), commands.end(), "unkeyed"), 0);
  EXPECT_EQ(r["dropped"], json::parse(R"({"ok":false,"error":"The command ended without an answer"})"));
  EXPECT_EQ(r["threaded"], json::parse(R"({"ok":true,"value":42})"));
  EXPECT_EQ(r["inline"], false) << "the policy lets inline script run";
  EXPECT_EQ(r["resize"]["ok"], true);
  EXPECT_EQ(r["resized"], json::parse(R"({"width":640,"height":480})"));
  EXPECT_EQ(r["title"], json::parse(R"({"ok":true,"value":"Orvane2 vtest"})"));
  EXPECT_EQ(r["badOp"]["ok"], false);
  EXPECT_EQ(r["badKind"]["ok"], false);
  EXPECT_EQ(r["search"], "?view=x");

  app.destroy_all_windows();
  EXPECT_FALSE(app.has_window("main"));
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
}

}  // namespace
}  // namespace orvane::platform::webview
