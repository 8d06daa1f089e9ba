// The web-view shell in a real window (run under xvfb-run): a test page served from its own asset table reports
// what it saw through a command, and the test checks it.
#include <brotli/encode.h>
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "webview/application.hpp"
#include "webview/painting.hpp"

// Every script-engine context made in this process, by the shell or by the engine on its behalf. The engine
// tears down the contexts it made for us on its own schedule, and that teardown once killed the program: the
// shell must leave it nothing to make. The executable's definitions come first in symbol lookup (it exports
// them, see CMakeLists.txt), so the engine's own calls are counted too, then passed on.
namespace {
std::atomic<int> script_contexts_made{0};

template <class Fn>
Fn next_definition(const char* name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}
}  // namespace

extern "C" {
void* JSGlobalContextCreate(void* global_class) {
  static const auto next = next_definition<void* (*)(void*)>("JSGlobalContextCreate");
  ++script_contexts_made;
  return next(global_class);
}
void* JSGlobalContextCreateInGroup(void* group, void* global_class) {
  static const auto next = next_definition<void* (*)(void*, void*)>("JSGlobalContextCreateInGroup");
  ++script_contexts_made;
  return next(group, global_class);
}
void* jsc_context_new() {
  static const auto next = next_definition<void* (*)()>("jsc_context_new");
  ++script_contexts_made;
  return next();
}
void* jsc_context_new_with_virtual_machine(void* vm) {
  static const auto next = next_definition<void* (*)(void*)>("jsc_context_new_with_virtual_machine");
  ++script_contexts_made;
  return next(vm);
}
}

namespace orvane::platform::webview {
namespace {

using nlohmann::json;

// The program makes its painting choice at start-up, before any thread, and the engine's web processes inherit
// it through their environment; this run does the same, with a choice the variables settle (the CPU), and the
// first test reads what a web process of its page was given.
class PaintingChoiceAtStart : public ::testing::Environment {
 public:
  void SetUp() override {
    ::unsetenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING");
    ::setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
    choice = apply_painting_choice();
  }
  static inline PaintingChoice choice;
};
[[maybe_unused]] ::testing::Environment* const painting_choice =
    ::testing::AddGlobalTestEnvironment(new PaintingChoiceAtStart);

// The environment of each web process started below this process, as NAME=value lines.
std::vector<std::vector<std::string>> web_process_environments() {
  const auto read_all = [](const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  std::map<int, int> parent;
  std::map<int, std::string> name;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string pid_text = entry.path().filename().string();
    if (pid_text.find_first_not_of("0123456789") != std::string::npos) continue;
    const int pid = std::stoi(pid_text);
    // "pid (comm) state ppid ...": the name may hold blanks and brackets, the fields after its last ')' do not.
    const std::string stat = read_all(entry.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 1));
    std::string state;
    int ppid = 0;
    fields >> state >> ppid;
    parent[pid] = ppid;
    name[pid] = read_all(entry.path() / "comm");
  }
  std::vector<std::vector<std::string>> found;
  for (const auto& [pid, comm] : name) {
    if (!comm.starts_with("WebKitWebProces")) continue;
    bool ours = false;
    for (int p = parent[pid], hops = 0; p > 1 && hops < 16 && !ours; p = parent[p], ++hops) ours = p == ::getpid();
    if (!ours) continue;
    std::vector<std::string> lines;
    std::istringstream environ(read_all("/proc/" + std::to_string(pid) + "/environ"));
    for (std::string line; std::getline(environ, line, '\0');) lines.push_back(line);
    found.push_back(std::move(lines));
  }
  return found;
}

const char* kPage = R"(<!doctype html><html><head><meta charset="UTF-8"><script type="module" src="./test.js"></script>
</head><body></body></html>)";

// Events emitted before the page said it was ready must reach it afterwards, in order; everything else is asked
// of the shell the way the front end asks it.
const char* kScript = R"JS(
// Page code (or a frame of the same origin) replacing built-ins that the page script might call: none of them may
// ever see the channel's key, in an argument, inside one (fetch's request body) or as the object a getter runs on.
const leaks = [];
const carriesKey = (v, depth) => {
  if (typeof v === 'string') return /"key":"[0-9a-f]{32}"/.test(v);
  if (!v || typeof v !== 'object' || depth > 3) return false;
  return typeof v.key === 'string' || Object.keys(v).some((name) => carriesKey(v[name], depth + 1));
};
const look = (where, v) => {
  if (carriesKey(v, 0)) leaks.push(where);
};
const hook = (owner, name) => {
  const original = owner[name];
  owner[name] = function (...args) {
    look(name, this);
    args.forEach((a) => look(name, a));
    return original.apply(this, args);
  };
};
[[JSON, 'stringify'], [JSON, 'parse'], [Object, 'assign'], [String.prototype, 'slice'], [String.prototype, 'concat'],
 [Promise.prototype, 'then'], [Response.prototype, 'text'], [window, 'fetch'], [Reflect, 'apply']]
  .forEach(([owner, name]) => hook(owner, name));
for (const name of ['signal', 'credentials', 'mode', 'toJSON']) {
  Object.defineProperty(Object.prototype, name, { get() { look(name, this); return undefined; }, configurable: true });
}
const violated = [];
document.addEventListener('securitypolicyviolation', (e) => violated.push(e.violatedDirective));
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
  // A call without the key, and one that is not posted, as anything else in the view could make them.
  const unkeyed = await fetch('/__orvane_call', { method: 'POST', body: JSON.stringify({ kind: 'invoke', cmd: 'unkeyed', args: {} }) })
    .then((r) => r.json(), (e) => ({ ok: false, error: String(e) }));
  const fetched = await fetch('/__orvane_call').then((r) => r.json(), (e) => ({ ok: false, error: String(e) }));
  const engineChannel = !!(window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.orvane);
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
  // Calls nested deep, in their arguments, beside them and in a window operation: the shallow ones go through,
  // the deep ones are refused (or cannot even be written) and the program answers what comes next.
  const nest = (depth) => { let v = []; for (let i = 1; i < depth; i++) v = [v]; return v; };
  const outcome = (p) => p.then((r) => r, (e) => ({ rejected: String(e && e.message ? e.message : e) }));
  const deep = {};
  for (const depth of [100, 10000, 1000000]) {
    deep[depth] = [await outcome(call('deep', { a: nest(depth) })),
                   await outcome(ipc.post({ kind: 'invoke', cmd: 'deep', args: {}, beside: nest(depth) })),
                   await outcome(ipc.post({ kind: 'window', op: 'set_title', title: nest(depth) }))];
  }
  const notFinite = [await outcome(call('close_symbol_position', { symbol: 'AAPL', fraction: 1, price: NaN })),
                     await outcome(call('save_config', { config: { broker: { limits: [1, -Infinity] } } }))];
  const frame = document.createElement('iframe');
  frame.src = '/index.html?framed';
  document.body.appendChild(frame);
  const object = document.createElement('object');
  object.data = '/test.js';
  document.body.appendChild(object);
  for (let i = 0; i < 100 && violated.length < 2; i++) await sleep(50);
  await call('report', { before, seen, unkeyed, fetched, engineChannel, dropped, threaded, inline: !!window.__inline, resize, resized,
                         title, badOp, badKind, search: location.search, deep, notFinite, leaks,
                         violated: [...new Set(violated)].sort() });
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

// The pages of one test, served as the front end is: Brotli streams in an asset table, under our policy.
class TestSite {
 public:
  explicit TestSite(std::vector<std::pair<std::string, std::string>> pages)
      : root_(std::filesystem::temp_directory_path() / ("orvane-webview-test-" + std::to_string(::getpid()))) {
    for (auto& [path, text] : pages) {
      const bool html = path.ends_with(".html");
      sources_.push_back(std::move(path));
      streams_.push_back(brotli(text));
      files_.push_back({sources_.back(), html ? "text/html" : "text/javascript", streams_.back(), text.size()});
    }
    table_.emplace(files_, std::span<const std::string_view>{});
    options.assets = &*table_;
    options.content_security_policy = "default-src 'self';";
    options.data_dir = root_ / "data";
    options.cache_dir = root_ / "cache";
    options.window_operation_labels = {"main"};
  }
  ~TestSite() {
    if (app_) app_->destroy_all_windows();
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  // The application over these pages, or why it could not start. A page ends the run with "report" {…}, kept
  // in `report`; `serve` answers every other command, on the loop thread.
  runtime::Result<Application*, std::string> start(CommandHandler serve) {
    auto created = Application::create(options, [this, serve = std::move(serve)](Call call, Reply reply) {
      if (call.command != "report") return serve(std::move(call), std::move(reply));
      report = std::move(call.args);
      reply(nullptr);
      app_->quit(0);
    });
    if (!created) return runtime::unexpected(created.error());
    app_ = std::move(*created);
    return app_.get();
  }

  // The loop's exit code; a page that never reports ends it after `limit`, failing the test.
  int run(std::chrono::seconds limit) {
    Watchdog watchdog(*app_, limit);
    const int code = app_->run();
    EXPECT_FALSE(watchdog.fired()) << "the page never reported";
    return code;
  }

  ApplicationOptions options;
  std::optional<json> report;

 private:
  std::filesystem::path root_;
  std::deque<std::string> sources_;
  std::deque<std::vector<unsigned char>> streams_;
  std::vector<EmbeddedFile> files_;
  std::optional<AssetTable> table_;
  std::unique_ptr<Application> app_;  // last: it is served from the table
};

TEST(ApplicationWindow, CommandsEventsAndWindowOperationsReachTheRealPage) {
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs a display: run under xvfb-run";
  TestSite site({{"/index.html", kPage}, {"/test.js", kScript}});

  std::vector<std::string> commands;
  auto created = site.start([&](Call call, Reply reply) {
    commands.push_back(call.command);
    EXPECT_EQ(call.window_label, "main");
    if (call.command == "drop") return;
    if (call.command == "deep") return reply(nlohmann::ordered_json(call.args.dump().size()));
    if (call.command == "threaded") {
      const int n = call.args.value("n", 0);
      std::thread([reply, n] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        reply(nlohmann::ordered_json(n + 1));
      }).detach();
      return;
    }
    reply(runtime::unexpected(std::string("unexpected command ") + call.command));
  });
  ASSERT_TRUE(created) << created.error();
  Application& app = **created;

  ASSERT_TRUE(
      app.create_window({.label = "main", .page = "index.html?view=x", .title = "t", .width = 400, .height = 300}));
  EXPECT_FALSE(app.create_window({.label = "main"})) << "labels are unique";
  std::thread([&app] { EXPECT_FALSE(app.show_window("main")) << "a window call from another thread"; }).join();
  // Before the page exists: these must wait for it.
  app.emit("early-1", {{"n", 1}}, "");
  app.emit("early-2", nlohmann::ordered_json::array({2}), "main");
  EXPECT_TRUE(app.emit_json("early-3", R"({"z":1,"a":[true]})", "main"));
  EXPECT_EQ(site.run(std::chrono::seconds(30)), 0);
  ASSERT_TRUE(site.report.has_value());
  const json& r = *site.report;
  EXPECT_EQ(r["before"], json::array()) << "delivered before the page was ready";
  EXPECT_EQ(r["seen"],
            json::parse(R"([["early-1","",{"n":1}],["early-2","main",[2]],["early-3","main",{"z":1,"a":[true]}]])"));
  EXPECT_EQ(r["unkeyed"]["ok"], false);
  EXPECT_NE(r["unkeyed"]["error"].get<std::string>().find("refused"), std::string::npos);
  EXPECT_EQ(r["fetched"]["ok"], false);
  EXPECT_EQ(std::count(commands.begin(), commands.end(), "unkeyed"), 0);
  EXPECT_EQ(r["engineChannel"], false) << "calls must not come through the engine's message channel";
  EXPECT_EQ(r["dropped"], json::parse(R"({"ok":false,"error":"The command ended without an answer"})"));
  EXPECT_EQ(r["threaded"], json::parse(R"({"ok":true,"value":42})"));
  EXPECT_EQ(r["inline"], false) << "the policy lets inline script run";
  EXPECT_EQ(r["resize"]["ok"], true);
  EXPECT_EQ(r["resized"], json::parse(R"({"width":640,"height":480})"));
  EXPECT_EQ(r["title"], json::parse(R"({"ok":true,"value":"Orvane2 vtest"})"));
  EXPECT_EQ(r["badOp"]["ok"], false);
  EXPECT_EQ(r["badKind"]["ok"], false);
  EXPECT_EQ(r["search"], "?view=x");
  const json refused = json::parse(R"({"ok":false,"error":"refused: the call is not readable: recursion limit exceeded"})");
  EXPECT_EQ(r["deep"]["100"][0], json::parse(R"({"ok":true,"value":206})")) << "args 100 deep";
  EXPECT_EQ(r["deep"]["100"][1], json::parse(R"({"ok":true,"value":2})")) << "100 deep beside the args";
  EXPECT_EQ(r["deep"]["100"][2]["ok"], false) << "a title that is not a text";
  EXPECT_NE(r["deep"]["100"][2], refused);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(r["deep"]["10000"][i], refused) << i;
    // The engine cannot even write a value this deep: the post fails in the page.
    EXPECT_TRUE(r["deep"]["1000000"][i].contains("rejected")) << r["deep"]["1000000"][i];
  }
  EXPECT_EQ(std::count(commands.begin(), commands.end(), "deep"), 2);
  EXPECT_EQ(r["notFinite"], json::parse(R"([{"rejected":"price must be a finite number, not NaN"},
                                            {"rejected":"1 must be a finite number, not -Infinity"}])"));
  EXPECT_EQ(std::count(commands.begin(), commands.end(), "close_symbol_position"), 0);
  EXPECT_EQ(std::count(commands.begin(), commands.end(), "save_config"), 0);
  EXPECT_EQ(r["leaks"], json::array()) << "replaced built-ins saw the channel's key";
  EXPECT_EQ(r["violated"], json::parse(R"(["frame-src","object-src","script-src-elem"])")) << "the inline script too";

  EXPECT_EQ(PaintingChoiceAtStart::choice.kind, PaintingChoice::Kind::cpu) << PaintingChoiceAtStart::choice.reason;
  const auto environments = web_process_environments();
  EXPECT_FALSE(environments.empty()) << "no web process of this page found";
  for (const auto& environment : environments) {
    EXPECT_NE(std::find(environment.begin(), environment.end(), "WEBKIT_SKIA_ENABLE_CPU_RENDERING=1"),
              environment.end())
        << "a web process paints without the choice";
  }

  app.destroy_all_windows();
  EXPECT_FALSE(app.has_window("main"));
  EXPECT_EQ(script_contexts_made.load(), 0) << "script-engine contexts made in the shell's process";
}

// Answers that come late, after a quiet gap longer than the engine's idle release of a script context (some
// 10 s): the engine once handed us calls in such a context, and its teardown killed the program. Each wave below
// leaves that gap before its answers, and a burst of new calls lands while they are still due. Calls with many names and strings before and after
// each wave give a context torn down at the wrong time freed engine strings to trip over (the test runs with an
// allocator that fills freed memory, see CMakeLists.txt). A second window sends late calls, reloads with them
// pending and closes itself with the next ones pending, so some answers find their page gone.
const char* kLatePage =
    R"(<!doctype html><html><head><meta charset="UTF-8"><script type="module" src="./late.js"></script>
</head><body></body></html>)";
const char* kLateScript = R"JS(
const ipc = window.__ORVANE_IPC__;
const call = (cmd, args) => ipc.post({ kind: 'invoke', cmd, args: args || {} });
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const wrong = [];
let answered = 0;
const late = (ms) => call('late', { ms }).then((r) => {
  if (r.ok && r.value === ms) answered += 1;
  else wrong.push([ms, r]);
});
// Calls whose arguments fill the engine's context with strings and names of their own, as the front end's do.
const rich = (n) => Promise.all(Array.from({ length: n }, (_, i) =>
  call('quick', Object.fromEntries(Array.from({ length: 40 }, (_, k) => [`k${i}_${k}_${Math.random()}`, `v${k}`.repeat(k)])))));
const quietWave = async (delays) => {
  await rich(100);
  const wave = delays.map(late);
  await sleep(10800);
  const burst = Array.from({ length: 40 }, (_, i) => late(100 + i * 25));
  await rich(50);
  await Promise.all([...wave, ...burst]);
  await rich(200);
};
(async () => {
  await ipc.post({ kind: 'ready' });
  if (location.search.includes('other')) {
    for (let i = 0; i < 30; i++) late(100 + i * 400);
    const loads = Number(sessionStorage.getItem('loads') || '0') + 1;
    sessionStorage.setItem('loads', String(loads));
    await sleep(600);
    if (loads < 3) location.reload();
    else window.close();
    return;
  }
  await quietWave([10500, 11000, 11500, 12000, 12500]);
  await call('open_other');
  for (let i = 0; i < 100 && (await call('other_open')).value; i++) await sleep(100);
  const otherClosed = !(await call('other_open')).value;
  await quietWave([10600, 11200, 11800]);
  for (let i = 0; i < 200 && (await call('outstanding')).value > 0; i++) await sleep(100);
  await call('report', { answered, wrong, otherClosed });
})();
)JS";

TEST(ApplicationWindow, LateAnswersReachTheirPageOrGoWithIt) {
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs a display: run under xvfb-run";
  TestSite site({{"/late.html", kLatePage}, {"/late.js", kLateScript}});

  std::vector<std::thread> answerers;
  std::atomic<int> outstanding{0};
  int late_calls = 0;
  Application* running = nullptr;
  auto created = site.start([&](Call call, Reply reply) {
    if (call.command == "late") {
      const int ms = call.args.value("ms", 0);
      ++late_calls;
      ++outstanding;
      answerers.emplace_back([reply, ms, &outstanding] {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));  // the lateness under test
        reply(nlohmann::ordered_json(ms));
        --outstanding;
      });
      return;
    }
    if (call.command == "open_other") {
      reply(running->create_window({.label = "other", .page = "late.html?view=other", .width = 300, .height = 200})
                ? Answer(nullptr)
                : runtime::unexpected(std::string("no second window")));
      return;
    }
    if (call.command == "quick") return reply(nlohmann::ordered_json(call.args.size()));
    if (call.command == "other_open") return reply(nlohmann::ordered_json(running->has_window("other")));
    if (call.command == "outstanding") return reply(nlohmann::ordered_json(outstanding.load()));
    reply(runtime::unexpected(std::string("unexpected command ") + call.command));
  });
  ASSERT_TRUE(created) << created.error();
  running = *created;
  ASSERT_TRUE(running->create_window({.label = "main", .page = "late.html?view=main", .width = 300, .height = 200}));
  const int code = site.run(std::chrono::seconds(90));
  for (auto& answerer : answerers) answerer.join();
  EXPECT_EQ(code, 0);
  ASSERT_TRUE(site.report.has_value());
  const json& r = *site.report;
  EXPECT_EQ(r["wrong"], json::array());
  EXPECT_EQ(r["otherClosed"], true) << "the second window never closed itself";
  EXPECT_EQ(r["answered"], 5 + 3 + 2 * 40) << "of the main page's calls";
  EXPECT_EQ(late_calls, 5 + 3 + 2 * 40 + 3 * 30) << "the second window's three pages each sent theirs";
  EXPECT_EQ(script_contexts_made.load(), 0) << "script-engine contexts made in the shell's process";
}

}  // namespace
}  // namespace orvane::platform::webview
