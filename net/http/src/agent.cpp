#include "net/http/agent.hpp"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "kept_connections.hpp"
#include "net/request_text/request_text.hpp"
#include "net/sockets/close_on_exec.hpp"
#include "net/tls_trust/trust_anchors.hpp"

namespace orvane::net::http {

using runtime::Result;
using runtime::unexpected;

namespace {

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct StoreDeleter {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using Store = std::unique_ptr<X509_STORE, StoreDeleter>;
using HeaderList = std::unique_ptr<curl_slist, ListDeleter>;

bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && same_name(text.substr(0, prefix.size()), prefix);
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

const char* method_name(Method m) {
  switch (m) {
    case Method::Get: return "GET";
    case Method::Post: return "POST";
    case Method::Put: return "PUT";
    case Method::Delete: return "DELETE";
  }
  return "GET";
}

using detail::KeptConnections;

// What one call collects while libcurl runs it.
struct Call {
  CURL* handle = nullptr;
  KeptConnections* connections = nullptr;
  Answer answer;
  bool on_https = false;
  std::string refused_redirect;  // set when a redirect went from https down to http
  bool changes_state = false;    // sent at most once to each address the server gives
  long attempt_redirects = -1;   // the redirect count of the attempt before this one
  bool resend_refused = false;   // libcurl was about to send the same request again
  bool heard = false;            // a byte of some answer arrived
  std::vector<KeptConnections::Taken> went_on;  // the connections its requests went on, redirects' too
  // The connection the request was about to go on had been closed by the server: nothing of it was written,
  // and it is sent again, from `restart_url` (where a redirect had led) after an answer of `restart_status`.
  bool restart = false;
  std::string restart_url;
  long restart_redirects = 0;
  long restart_status = 0;

  // Before the call goes out again: what the attempt that was stopped collected is dropped.
  void ready_to_restart() {
    answer = {};
    attempt_redirects = -1;
    heard = false;
    went_on.clear();
    restart = false;
  }
};

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  static_cast<Call*>(user)->answer.body.append(data, size * n);
  return size * n;
}

// libcurl hands over the header lines of every answer it reads (redirects and interim answers too):
// a status line starts a new set, so what is left at the end is the final answer's.
std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto* call = static_cast<Call*>(user);
  call->heard = true;
  auto& answer = call->answer;
  auto& headers = answer.headers;
  const std::string_view line(data, size * n);
  if (starts_with_nocase(line, "HTTP/")) {
    headers.clear();
    answer.body.clear();
  } else if (!line.empty() && (line.front() == ' ' || line.front() == '\t') && !headers.empty()) {
    // An obsolete folded continuation line belongs to the header before it.
    headers.back().value += " ";
    headers.back().value += trim(line);
  } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
    headers.push_back({std::string(line.substr(0, colon)), std::string(trim(line.substr(colon + 1)))});
  }
  return size * n;
}

// Runs before every request goes out, the first and each redirect's: once a call has been on https it
// never goes on over plain http.
//
// It also runs before libcurl sends a request again by itself: when a reused connection dies before any
// byte of the answer, libcurl 7.88 retries on a new connection, with no option to stop it. The server may
// have read the first one and carried it out, so a request that changes something would then be done
// twice: a second attempt at the same redirect count is stopped here and the call told as lost.
//
// Last, it looks at the connection the request is about to be written on (see KeptConnections): one the server
// has closed takes nothing, and the call starts again on another.
int on_before_request(void* user, char*, char* local_ip, int, int local_port) {
  auto* call = static_cast<Call*>(user);
  CURL* h = call->handle;
  long redirects = 0;
  curl_easy_getinfo(h, CURLINFO_REDIRECT_COUNT, &redirects);
  if (call->changes_state && redirects == call->attempt_redirects) {
    call->resend_refused = true;
    return CURL_PREREQFUNC_ABORT;
  }
  call->attempt_redirects = redirects;
  char* url = nullptr;
  curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &url);
  const std::string_view now = url ? url : "";
  if (starts_with_nocase(now, "https://")) {
    call->on_https = true;
  } else if (call->on_https) {
    call->refused_redirect = std::string(now);
    return CURL_PREREQFUNC_ABORT;
  }
  const auto taken = call->connections->take(local_ip ? local_ip : "", local_port, KeptConnections::Clock::now());
  if (taken.closed_or_closing) {
    call->restart = true;
    call->restart_url = std::string(now);
    call->restart_redirects = redirects;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &call->restart_status);
    return CURL_PREREQFUNC_ABORT;
  }
  call->went_on.push_back(taken);
  return CURL_PREREQFUNC_OK;
}

// libcurl writes the request line and the header lines as it is given them, so a CR or LF inside ends the
// line there and starts another one of the sender's choosing; a NUL cuts it short.
std::optional<TransportError> refused(const Request& request) {
  if (auto found = url_control_character(request.url)) {
    return TransportError{TransportError::Kind::Refused, "request not sent: the URL holds " + *found};
  }
  for (const auto& h : request.headers) {
    const bool name = !fits_one_header_line(h.name);
    if (!name && fits_one_header_line(h.value)) continue;
    // The value may be a secret (a cookie, a token): only the header's name is told, and only when it is whole.
    const std::string which = name ? "a header name" : "the value of header " + h.name;
    return TransportError{TransportError::Kind::Refused,
                          "request not sent: " + which + " holds a line break or NUL character"};
  }
  return std::nullopt;
}

// libcurl opens its sockets without close-on-exec; every process the web view starts would hold the
// broker's pooled connections.
curl_socket_t open_socket(void* user, curlsocktype, curl_sockaddr* address) {
  const int fd = open_socket_close_on_exec(address->family, address->socktype, address->protocol);
  if (fd < 0) return CURL_SOCKET_BAD;
  static_cast<KeptConnections*>(user)->opened(fd);
  return fd;
}

int close_agent_socket(void* user, curl_socket_t fd) {
  static_cast<KeptConnections*>(user)->closed(fd);
  net::close_socket(fd);
  return 0;
}

TransportError::Kind kind_of(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT: return TransportError::Kind::Timeout;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT: return TransportError::Kind::Connect;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS: return TransportError::Kind::Tls;
    case CURLE_TOO_MANY_REDIRECTS: return TransportError::Kind::Redirect;
    default: return TransportError::Kind::Other;
  }
}

// The connection ended before a byte of any answer: the request may or may not have reached the server.
bool lost_before_answer(CURLcode code, const Call& call) {
  return !call.heard && (code == CURLE_GOT_NOTHING || code == CURLE_SEND_ERROR || code == CURLE_RECV_ERROR);
}

constexpr const char* kLost = "The connection was lost before the server answered";

// "scheme host port" of a URL, as libcurl tells one server from another; empty when it cannot be read.
std::string origin_of(const std::string& url) {
  std::unique_ptr<CURLU, void (*)(CURLU*)> parsed(curl_url(), &curl_url_cleanup);
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return {};
  std::string origin;
  for (const auto part : {CURLUPART_SCHEME, CURLUPART_HOST, CURLUPART_PORT}) {
    char* text = nullptr;
    if (curl_url_get(parsed.get(), part, &text, CURLU_DEFAULT_PORT) != CURLUE_OK) return {};
    origin += text;
    origin += ' ';
    curl_free(text);
  }
  return origin;
}

struct CurlGlobal {
  CurlGlobal() {
    static std::once_flag global;
    std::call_once(global, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  }
};

// One libcurl share of the given parts, with the locks libcurl asks for around each of them.
class ShareHandle {
 public:
  explicit ShareHandle(std::initializer_list<curl_lock_data> parts) : share_(curl_share_init()) {
    if (!share_) return;
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &ShareHandle::lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &ShareHandle::unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    for (const auto part : parts) curl_share_setopt(share_, CURLSHOPT_SHARE, part);
  }
  ~ShareHandle() {
    if (share_) curl_share_cleanup(share_);
  }
  ShareHandle(const ShareHandle&) = delete;
  ShareHandle& operator=(const ShareHandle&) = delete;

  CURLSH* get() const { return share_; }

 private:
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<ShareHandle*>(user)->locks_[static_cast<std::size_t>(data) % kLocks].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<ShareHandle*>(user)->locks_[static_cast<std::size_t>(data) % kLocks].unlock();
  }

  static constexpr std::size_t kLocks = CURL_LOCK_DATA_LAST;
  CURLSH* share_;
  std::array<std::mutex, kLocks> locks_;
};

}  // namespace

// What every call of one agent shares.
//
// Every call, a change too, goes on a kept connection of the agent's pool when there is one: a new connection
// costs a TCP and a TLS handshake, two round trips before the request, on every press. What makes that safe for
// a change is the look at the connection just before the request is written (KeptConnections): a connection
// the server closed while it was idle never takes a request, and a change that was written and then lost its
// connection is never sent again (on_before_request).
//
// A new connection would also read the trust anchors again; the system's 140-odd take tens of milliseconds. They
// are read once, into one store that every connection's TLS context takes.
struct Agent::Shared {
  explicit Shared(AgentOptions o) : options(std::move(o)), anchors(read_anchors(trust_anchors())) {}

  // The named anchors only; with none named, the system's: libcurl's own bundle and folder.
  static Store read_anchors(const TrustAnchors& trust) {
    Store store(X509_STORE_new());
    if (!store) return nullptr;
    std::string file = trust.ca_file;
    std::string dir = trust.ca_dir;
    if (trust.system_store()) {
      Easy probe(curl_easy_init());
      char* built_in = nullptr;
      if (probe && curl_easy_getinfo(probe.get(), CURLINFO_CAINFO, &built_in) == CURLE_OK && built_in) file = built_in;
      built_in = nullptr;
      if (probe && curl_easy_getinfo(probe.get(), CURLINFO_CAPATH, &built_in) == CURLE_OK && built_in) dir = built_in;
    }
    // An anchor that cannot be read leaves the store without it, and a peer it would have vouched for is refused.
    if (!file.empty()) (void)X509_STORE_load_file(store.get(), file.c_str());
    if (!dir.empty()) (void)X509_STORE_load_path(store.get(), dir.c_str());
    // As libcurl sets up the store it reads itself: an anchor may be an intermediate.
    X509_STORE_set_flags(store.get(), X509_V_FLAG_PARTIAL_CHAIN);
    return store;
  }

  // libcurl has read no anchors (none are named to it); the connection's context takes the agent's.
  static CURLcode use_anchors(CURL*, void* ssl_ctx, void* user) {
    auto* store = static_cast<X509_STORE*>(user);
    if (!store) return CURLE_SSL_CACERT_BADFILE;
    SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), store);
    return CURLE_OK;
  }

  CurlGlobal global;  // first: libcurl's global set-up comes before any share
  AgentOptions options;
  Store anchors;
  KeptConnections connections;  // before the share: its clean-up closes the pooled sockets through it
  ShareHandle pooled{CURL_LOCK_DATA_DNS, CURL_LOCK_DATA_SSL_SESSION, CURL_LOCK_DATA_CONNECT};
};

Agent::Agent(AgentOptions options) : shared_(std::make_shared<Shared>(std::move(options))) {}
Agent::~Agent() = default;
Agent::Agent(Agent&&) noexcept = default;
Agent& Agent::operator=(Agent&&) noexcept = default;

const AgentOptions& Agent::options() const { return shared_->options; }

Result<Answer, TransportError> Agent::send(const Request& request) const {
  if (auto refusal = refused(request)) return unexpected(std::move(*refusal));
  // Held for the call: the share outlives every handle that uses it, even if the agent goes first.
  const std::shared_ptr<Shared> shared = shared_;
  Easy easy(curl_easy_init());
  if (!easy) return unexpected(TransportError{TransportError::Kind::Other, "libcurl could not create a handle"});
  CURL* h = easy.get();
  Call call;
  call.handle = h;
  call.connections = &shared->connections;
  call.changes_state = request.method != Method::Get && !request.changes_nothing;
  char error_detail[CURL_ERROR_SIZE] = {};

  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_detail);
  curl_easy_setopt(h, CURLOPT_SHARE, shared->pooled.get());
  // The shared pool keeps this many idle connections; libcurl's default of 5 would close some of them
  // whenever more calls than that run at once.
  curl_easy_setopt(h, CURLOPT_MAXCONNECTS, 32L);
  // Fake servers speak HTTP/1.1; keeping every peer on it means the headers tests see on the wire are
  // the ones production sends.
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, shared->options.max_redirects);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(shared->options.timeout.count()));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(shared->options.connect_timeout.count()));
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &open_socket);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &shared->connections);
  curl_easy_setopt(h, CURLOPT_CLOSESOCKETFUNCTION, &close_agent_socket);
  curl_easy_setopt(h, CURLOPT_CLOSESOCKETDATA, &shared->connections);
  curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, &on_before_request);
  curl_easy_setopt(h, CURLOPT_PREREQDATA, &call);

  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &Shared::use_anchors);
  curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, shared->anchors.get());

  // Decoding is switched on for every encoding libcurl knows; what is advertised is the caller's own
  // Accept-Encoding header, in its place in the list, or none at all.
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  if (!shared->options.user_agent.empty()) curl_easy_setopt(h, CURLOPT_USERAGENT, shared->options.user_agent.c_str());

  const bool sends_body = request.method == Method::Post || request.method == Method::Put || !request.body.empty();
  if (request.method == Method::Post) {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
  } else if (request.method != Method::Get || sends_body) {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method_name(request.method));
  }
  if (sends_body) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
  }

  auto names = [&](std::string_view name) {
    return std::any_of(request.headers.begin(), request.headers.end(),
                       [&](const Header& hd) { return same_name(hd.name, name); });
  };
  // `for_another_server`: without what libcurl itself keeps from a server other than the first (the request is
  // sent anew where a redirect to another server led).
  const auto header_list = [&](bool for_another_server) -> HeaderList {
    HeaderList list;
    auto add = [&](const std::string& line) {
      curl_slist* grown = curl_slist_append(list.get(), line.c_str());
      if (grown) {
        (void)list.release();
        list.reset(grown);
      }
      return grown != nullptr;
    };
    bool listed = true;
    for (const auto& hd : request.headers) {
      if (for_another_server && (same_name(hd.name, "Cookie") || same_name(hd.name, "Authorization"))) continue;
      // "Name:" with nothing after it tells libcurl to drop the header; "Name;" sends it empty.
      listed = listed && add(hd.value.empty() ? hd.name + ";" : hd.name + ": " + hd.value);
    }
    // A bare "Name:" removes what libcurl would add by itself.
    if (!names("Accept")) listed = listed && add("Accept:");
    if (!names("Accept-Encoding")) listed = listed && add("Accept-Encoding:");
    if (!names("Expect")) listed = listed && add("Expect:");
    if (sends_body && !names("Content-Type")) listed = listed && add("Content-Type:");
    return listed ? std::move(list) : nullptr;
  };
  HeaderList list = header_list(false);
  if (!list) return unexpected(TransportError{TransportError::Kind::Other, "out of memory building the headers"});
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.get());

  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &call);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &call);

  CURLcode code = curl_easy_perform(h);
  // Each restart leaves a closed connection behind (libcurl drops the connection of a stopped request); past a
  // few, a new connection is opened rather than another kept one looked at.
  for (int restarts = 1; call.restart; ++restarts) {
    if (call.restart_redirects > 0) {
      curl_easy_setopt(h, CURLOPT_URL, call.restart_url.c_str());
      const std::string origin = origin_of(call.restart_url);
      if (origin.empty() || origin != origin_of(request.url)) {
        HeaderList narrower = header_list(true);
        if (!narrower)
          return unexpected(TransportError{TransportError::Kind::Other, "out of memory building the headers"});
        list = std::move(narrower);
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.get());
      }
      curl_easy_setopt(h, CURLOPT_MAXREDIRS, shared->options.max_redirects - call.restart_redirects);
      // As libcurl follows a 301, 302 or 303 after a POST: with a GET.
      const long status = call.restart_status;
      if (request.method == Method::Post && (status == 301 || status == 302 || status == 303)) {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
      }
    }
    if (restarts > 3) curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
    call.ready_to_restart();
    code = curl_easy_perform(h);
  }
  std::optional<std::chrono::milliseconds> keep_alive;
  if (const auto named = call.answer.header("Keep-Alive")) keep_alive = KeptConnections::keep_alive_timeout(*named);
  const auto answered = KeptConnections::Clock::now();
  for (const auto& taken : call.went_on) shared->connections.rested(taken, answered, keep_alive);
  if (!call.refused_redirect.empty()) {
    return unexpected(TransportError{TransportError::Kind::Redirect,
                                     "redirect from https to http refused: " + call.refused_redirect});
  }
  if (call.resend_refused) return unexpected(TransportError{TransportError::Kind::Lost, kLost});
  if (code != CURLE_OK) {
    std::string message = curl_easy_strerror(code);
    if (error_detail[0] != '\0') {
      message += ": ";
      message += trim(error_detail);
    }
    // One text however the connection went: a trader reads it, and libcurl's detail would tell them nothing more.
    if (lost_before_answer(code, call)) return unexpected(TransportError{TransportError::Kind::Lost, kLost});
    return unexpected(TransportError{kind_of(code), std::move(message)});
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  char* final_url = nullptr;
  curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &final_url);
  call.answer.status = static_cast<int>(status);
  call.answer.url = final_url ? final_url : request.url;
  return std::move(call.answer);
}

}  // namespace orvane::net::http
