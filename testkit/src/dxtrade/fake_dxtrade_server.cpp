/*
 * Answers HTTP requests and websocket push sessions like a trading web front end, with behaviour
 * that a test can replace or disturb while it runs. The websocket server hands each request to
 * State::answer, which records it, waits out a stall or a hold on its path, then drops it, runs
 * the endpoint registered for its method and path, or lets an upgrade through. An upgraded
 * connection goes to State::session, which numbers it and runs the push script. Tests and server
 * threads share State under one mutex, and its condition variable wakes both parked requests and
 * the waiting test helpers.
 */
#include "testkit/dxtrade/fake_dxtrade_server.hpp"

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <utility>

namespace orvane::testkit::dxtrade {

namespace {

// Without a '?' find gives npos and substr keeps the whole target; "/a?b=1" becomes "/a".
std::string path_of(std::string_view target) { return std::string(target.substr(0, target.find('?'))); }

bool is_upgrade(const kit::RecordedRequest& req) {
  const auto upgrade = req.header("Upgrade");
  return upgrade && (upgrade->find("websocket") != std::string::npos || upgrade->find("WebSocket") != std::string::npos);
}

// Escapes quotes and backslashes alone, so `text` has to be free of control characters. For
// example, a"b gives "a\"b" with its outer quotes.
std::string json_string(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// nullopt leaves the paperMoney key out altogether, which a client can tell apart from false.
std::string account_record(std::string_view account_id, std::optional<bool> paper_money) {
  std::string account = "{\"id\":" + json_string(account_id);
  if (paper_money) account += std::string(",\"paperMoney\":") + (*paper_money ? "true" : "false");
  return account + ",\"currency\":\"USD\"}";
}

kit::Reply with_cookie(kit::Reply reply, std::string cookie) {
  reply.set_cookie(std::move(cookie));
  return reply;
}

}  // namespace

std::string login_page(std::optional<std::string_view> csrf_token) {
  std::string head = "<!DOCTYPE html><html><head><title>Web Trader</title>";
  if (csrf_token) head += "<meta name=\"csrf\" content=\"" + std::string(*csrf_token) + "\">";
  return head + "</head><body><div id=\"app\"></div></body></html>";
}

// `successful_json` is inserted as it stands, so a test can also answer with a value that is not a
// boolean.
std::string login_answer(std::string_view successful_json) {
  return "{\"loginInfoTO\":{\"successful\":" + std::string(successful_json) + ",\"userName\":\"trader\"}}";
}

std::string push_message(std::string_view type, std::string_view body_json, std::optional<std::string_view> account_id) {
  return "{\"accountId\":" + (account_id ? json_string(*account_id) : std::string("null")) +
         ",\"body\":" + std::string(body_json) + ",\"type\":" + json_string(type) + "}";
}

std::string accounts_message(std::string_view account_id, std::optional<bool> paper_money) {
  const std::string account = account_record(account_id, paper_money);
  return push_message("ACCOUNTS", "{\"currentAccount\":" + account + ",\"availableAccounts\":[" + account + "]}");
}

// Every account here, the current one included, is marked as paper money; use account_list_message
// to mix kinds.
std::string accounts_message(std::string_view current, const std::vector<std::string>& available) {
  std::vector<ListedAccount> paper;
  for (const auto& id : available) paper.push_back({id, true});
  return account_list_message({std::string(current), true}, paper);
}

std::string account_list_message(const ListedAccount& current, const std::vector<ListedAccount>& available) {
  std::string list;
  for (const auto& a : available) list += (list.empty() ? "" : ",") + account_record(a.id, a.paper_money);
  return push_message("ACCOUNTS", "{\"currentAccount\":" + account_record(current.id, current.paper_money) +
                                      ",\"availableAccounts\":[" + list + "]}");
}

std::string account_switched_message(std::string_view account_id) {
  return push_message("ACCOUNT_SWITCHED", "{\"accountId\":" + json_string(account_id) + "}");
}

// The leading number counts the bytes of the joined messages with the bars between them, but not
// itself or its own bar: "ab" and "cde" give "6|ab|cde", and an empty list gives "0|".
std::string push_frame(const std::vector<std::string>& messages) {
  std::string rest;
  for (const auto& m : messages) {
    if (!rest.empty()) rest += '|';
    rest += m;
  }
  return std::to_string(rest.size()) + "|" + rest;
}

// The length is fixed, so `tracking_id` must be exactly 36 characters, as a UUID in text form is;
// the closing bar is not counted.
std::string tracking_frame(std::string_view tracking_id) { return "36|" + std::string(tracking_id) + "|"; }

// `m` guards every field. A change that could satisfy a waiter is followed by a notify on
// `changed`, which is shared by all waiters, so wake-ups use notify_all and each waiter rechecks
// its own condition.
struct FakeDxTradeServer::State {
  mutable std::mutex m;
  mutable std::condition_variable changed;
  std::map<std::pair<std::string, std::string>, Endpoint> endpoints;
  PushSession push;
  std::vector<kit::RecordedRequest> requests;
  // Keyed by the session number that session() gives out, from 0 in order of start.
  std::map<std::size_t, std::vector<kit::WsFrame>> client_frames;
  std::size_t sessions_started = 0;
  std::size_t sessions_ended = 0;
  bool stalled = false;
  bool stopping = false;
  std::map<std::string, kit::Reply::Action> drop_next;  // by path
  std::set<std::string, std::less<>> holding;           // paths whose requests wait for release()

  // nullopt lets the websocket handshake go ahead; any reply ends the request as plain HTTP. The
  // wait releases the mutex, so other requests are still recorded and answered while one is held.
  std::optional<kit::Reply> answer(const kit::RecordedRequest& req) {
    Endpoint endpoint;
    std::optional<kit::Reply::Action> dropping;
    {
      std::unique_lock lk(m);
      requests.push_back(req);
      changed.notify_all();
      // Recorded first, so that a test sees the request that found the server stalled.
      changed.wait(lk, [&] { return (!stalled && !holding.contains(path_of(req.target))) || stopping; });
      // Looked up after the wait, so an endpoint replaced while the request was held is the one
      // that answers it.
      auto it = endpoints.find({req.method, path_of(req.target)});
      if (it != endpoints.end()) endpoint = it->second;
      // An upgrade leaves the pending drop in place for the next ordinary request to that path.
      // The entry is erased on use, so one call drops one request.
      if (auto drop = drop_next.find(path_of(req.target)); drop != drop_next.end() && !is_upgrade(req)) {
        dropping = drop->second;
        drop_next.erase(drop);
      }
    }
    if (is_upgrade(req)) {
      if (path_of(req.target) == "/client/connector") return std::nullopt;
      return kit::Reply::text(404, "no such socket");
    }
    if (dropping) {
      kit::Reply dropped;
      dropped.action = *dropping;
      return dropped;
    }
    // Runs on a copy and outside the lock, so an endpoint may itself call methods of this server
    // that take the mutex.
    return endpoint ? endpoint(req) : kit::Reply::text(404, "{\"error\":\"not found\"}");
  }

  // The script is copied under the lock and run without it: a later on_push affects new sessions
  // only, and the script is free to use the server's locking methods. The end is counted once the
  // script returns, which is what wait_for_push_ended watches.
  void session(kit::WsPeer& peer) {
    PushSession script;
    std::size_t n = 0;
    {
      std::lock_guard lk(m);
      n = sessions_started++;
      script = push;
    }
    if (script) script(peer, n);
    {
      std::lock_guard lk(m);
      ++sessions_ended;
    }
    changed.notify_all();
  }
};

// Sets up a login that succeeds and a push session that announces one paper account, "D1". These
// defaults are registered before server_ is created, so that the first request already finds them.
// Switching accounts just answers 200; a test that expects ACCOUNT_SWITCHED has to push it.
FakeDxTradeServer::FakeDxTradeServer(std::optional<kit::ServerTls> tls) : state_(std::make_shared<State>()) {
  on("GET", "/", [](const kit::RecordedRequest&) {
    return with_cookie(kit::Reply::text(200, login_page("csrf-0")), "JSESSIONID=page-0; Path=/; HttpOnly");
  });
  on("POST", "/api/auth/login", [](const kit::RecordedRequest&) {
    return with_cookie(kit::Reply::text(200, login_answer("true")), "DXTSESSION=login-0; Path=/; Secure; HttpOnly");
  });
  on("POST", "/api/accounts/switch", [](const kit::RecordedRequest&) { return kit::Reply::text(200, ""); });
  on("GET", "/api/users/settings", [](const kit::RecordedRequest&) { return kit::Reply::text(200, "{}"); });
  on("PUT", "/api/users/settings", [](const kit::RecordedRequest&) { return kit::Reply::text(200, "{}"); });
  on_push([this](kit::WsPeer& peer, std::size_t n) {
    peer.send_text(tracking_frame("00000000-0000-4000-8000-000000000000"));
    peer.send_text(push_frame({accounts_message("D1", true)}));
    hold(peer, n);
  });
  // The callbacks hold a plain pointer that does not keep State alive, so the server must be
  // stopped before State goes; the destructor does that.
  auto* s = state_.get();
  server_ = std::make_unique<kit::WsServer>([s](kit::WsPeer& peer) { s->session(peer); }, std::move(tls),
                                            [s](const kit::RecordedRequest& req) { return s->answer(req); });
}

FakeDxTradeServer::~FakeDxTradeServer() { stop(); }

// `stopping` is set first so that requests parked in answer() get out of their wait; otherwise
// they would still be blocked while the server shuts down. It is never reset, so stalls and holds
// no longer delay anything afterwards.
void FakeDxTradeServer::stop() {
  {
    std::lock_guard lk(state_->m);
    state_->stopping = true;
  }
  state_->changed.notify_all();
  server_->stop();
}

void FakeDxTradeServer::close_push() { server_->close_all(); }

// The frame goes out without any length prefix being added; build it with push_frame.
void FakeDxTradeServer::push_to_all(std::string frame) { server_->send_to_all(std::move(frame), false); }

void FakeDxTradeServer::send_garbage(std::string bytes, bool raw) { server_->send_to_all(std::move(bytes), raw); }

void FakeDxTradeServer::reset_connections() { server_->reset_connections(); }

// Needs no notify, since nobody waits for a stall to begin: hold() polls the flag and answer()
// checks it for each new request. A request already past that check is still answered.
void FakeDxTradeServer::stall() {
  std::lock_guard lk(state_->m);
  state_->stalled = true;
}

// Holds on single paths outlast this; they end with release().
void FakeDxTradeServer::resume() {
  {
    std::lock_guard lk(state_->m);
    state_->stalled = false;
  }
  state_->changed.notify_all();
}

// `path` is compared with the target stripped of its query, so give it without one.
void FakeDxTradeServer::hold_requests_to(std::string path) {
  std::lock_guard lk(state_->m);
  state_->holding.insert(std::move(path));
}

void FakeDxTradeServer::release(std::string_view path) {
  {
    std::lock_guard lk(state_->m);
    // The set's transparent comparison lets find take the string_view directly. Releasing a path
    // that is not held does nothing.
    if (auto it = state_->holding.find(path); it != state_->holding.end()) state_->holding.erase(it);
  }
  state_->changed.notify_all();
}

// Drops do not queue up: a second call for the same path before a request arrives replaces the
// first.
void FakeDxTradeServer::drop_next_request_to(std::string path, kit::Reply::Action how) {
  std::lock_guard lk(state_->m);
  state_->drop_next[std::move(path)] = how;
}

std::size_t FakeDxTradeServer::close_idle_connections(kit::IdleEnd how) {
  return server_->close_idle_connections(how);
}

bool FakeDxTradeServer::stalled() const {
  std::lock_guard lk(state_->m);
  return state_->stalled;
}

std::string FakeDxTradeServer::base_url() const { return base_url_for_host("127.0.0.1"); }

std::string FakeDxTradeServer::base_url_for_host(std::string_view host) const {
  std::string url = server_->url_for_host(host, "/");
  url = url.substr(0, url.size() - 1);
  if (url.rfind("wss://", 0) == 0) return "https://" + url.substr(6);
  return "http://" + url.substr(5);
}

// Replaces any endpoint already set for the same method and path, the constructor's defaults
// included. `path` has no query, as lookups strip it.
void FakeDxTradeServer::on(std::string method, std::string path, Endpoint endpoint) {
  std::lock_guard lk(state_->m);
  state_->endpoints[{std::move(method), std::move(path)}] = std::move(endpoint);
}

void FakeDxTradeServer::on_push(PushSession session) {
  std::lock_guard lk(state_->m);
  state_->push = std::move(session);
}

// Keeps session `n` open, recording what the client sends, until the client closes or the peer
// reports failure. During a stall nothing is read, so frames sent meanwhile are recorded only
// after resume().
void FakeDxTradeServer::hold(kit::WsPeer& peer, std::size_t n) {
  // Short looks rather than one long read, so that a stall, and the faults the peer applies at each look,
  // take effect soon.
  for (;;) {
    bool stalled = false;
    {
      std::lock_guard lk(state_->m);
      stalled = state_->stalled;
    }
    if (stalled) {
      if (!peer.sleep_for(std::chrono::milliseconds(100))) return;
      continue;
    }
    if (!peer.readable(std::chrono::milliseconds(100))) continue;
    // Data has begun to arrive, so the longer limit is there for the rest of the frame; no frame
    // by then ends the session.
    auto frame = peer.next_frame(std::chrono::seconds(10));
    if (!frame) return;
    const bool close = frame->opcode == kit::WsFrame::Close;
    {
      std::lock_guard lk(state_->m);
      // Recorded before any reply, so a test can see the Close or Ping even if answering it fails.
      state_->client_frames[n].push_back(*frame);
    }
    state_->changed.notify_all();
    // A websocket peer must answer every Ping; a stalled server answers nothing, since it reads nothing.
    if (frame->opcode == kit::WsFrame::Ping && !peer.send_pong(frame->payload)) return;
    if (close) {
      peer.send_close();
      return;
    }
  }
}

std::vector<kit::RecordedRequest> FakeDxTradeServer::requests() const {
  std::lock_guard lk(state_->m);
  return state_->requests;
}

std::vector<kit::RecordedRequest> FakeDxTradeServer::requests_to(std::string_view path) const {
  std::vector<kit::RecordedRequest> out;
  // requests() returns a copy, so moving elements out of it leaves the recorded history intact.
  for (auto& r : requests()) {
    if (path_of(r.target) == path) out.push_back(std::move(r));
  }
  return out;
}

// Counts from the server's start, not from this call, and includes requests still stalled or held,
// since they are recorded before they wait. After one earlier request, n = 2 needs just one more.
// False when `limit` runs out.
bool FakeDxTradeServer::wait_for_requests_to(std::string_view path, std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lk(state_->m);
  return state_->changed.wait_for(lk, limit, [&] {
    std::size_t count = 0;
    for (const auto& r : state_->requests) count += path_of(r.target) == path ? 1 : 0;
    return count >= n;
  });
}

std::vector<kit::WsFrame> FakeDxTradeServer::client_frames(std::size_t n) const {
  std::lock_guard lk(state_->m);
  auto it = state_->client_frames.find(n);
  return it == state_->client_frames.end() ? std::vector<kit::WsFrame>{} : it->second;
}

// Rescans every frame of session `n` on each wake-up, so one that came before the call matches
// too. `match` runs with the mutex held and must not call a method of this server that locks it.
bool FakeDxTradeServer::wait_for_client_frame(std::size_t n, const std::function<bool(const kit::WsFrame&)>& match,
                                              std::chrono::milliseconds limit) const {
  std::unique_lock lk(state_->m);
  return state_->changed.wait_for(lk, limit, [&] {
    for (const auto& f : state_->client_frames[n]) {
      if (match(f)) return true;
    }
    return false;
  });
}

// `count` is a total over all sessions so far, whichever ones ended.
bool FakeDxTradeServer::wait_for_push_ended(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lk(state_->m);
  return state_->changed.wait_for(lk, limit, [&] { return state_->sessions_ended >= count; });
}

}  // namespace orvane::testkit::dxtrade
