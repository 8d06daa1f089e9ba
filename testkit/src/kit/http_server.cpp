/*
 * Runs a scripted HTTP server: each connection's thread goes through converse, which reads a
 * request, records it, wakes whoever waits for it, asks the handler for a reply and gives that to
 * the listener to deliver. The request list is shared with the test's thread under one mutex. The
 * listener owns the sockets and threads, and stopping it joins them before the state they use is
 * destroyed.
 */
#include "testkit/kit/http_server.hpp"

#include <condition_variable>
#include <mutex>

#include "http_wire.hpp"
#include "listener.hpp"

namespace orvane::testkit::kit {

struct HttpServer::State {
  Handler handler;
  mutable std::mutex m;
  mutable std::condition_variable recorded;
  std::vector<RecordedRequest> requests;
  std::unique_ptr<Listener> listener;

  void converse(PeerStream& stream) {
    for (std::size_t earlier = 0;; ++earlier) {
      // The first request is read without this wait, so a connection that has not asked anything
      // yet is not one that close_idle_connections ends.
      if (earlier > 0 && !listener->await_next_request(stream)) return;
      auto req = read_request(stream);
      if (!req) return;
      req->earlier_on_connection = earlier;
      const bool client_closes = req->header("Connection") && ieq(*req->header("Connection"), "close");
      {
        // Recorded before the handler runs, so a request whose reply hangs or resets still counts
        // for wait_for_requests. The handler runs outside the lock, and several connections may be
        // in it at once.
        std::lock_guard lk(m);
        requests.push_back(*req);
      }
      recorded.notify_all();
      const Reply reply = handler(*req);
      if (!listener->deliver(stream, reply) || client_closes || reply.raw) return;
    }
  }
};

HttpServer::HttpServer(Handler handler, std::optional<ServerTls> tls) : state_(std::make_shared<State>()) {
  state_->handler = std::move(handler);
  // Comes after the handler is set, since a connection may be served at once. The callback keeps a
  // bare pointer: a shared one would make the state own itself through its listener.
  state_->listener = std::make_unique<Listener>(std::move(tls), [s = state_.get()](PeerStream& p) { s->converse(p); });
}

HttpServer::~HttpServer() { stop(); }

void HttpServer::stop() { state_->listener->stop(); }

std::uint16_t HttpServer::port() const { return state_->listener->port(); }

std::string HttpServer::url(std::string_view path) const { return url_for_host("127.0.0.1", path); }

std::string HttpServer::url_for_host(std::string_view host, std::string_view path) const {
  return state_->listener->url("http", "https", host, path);
}

std::vector<RecordedRequest> HttpServer::requests() const {
  std::lock_guard lk(state_->m);
  return state_->requests;
}

bool HttpServer::wait_for_requests(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lk(state_->m);
  return state_->recorded.wait_for(lk, limit, [&] { return state_->requests.size() >= n; });
}

std::size_t HttpServer::connections_accepted() const { return state_->listener->accepted(); }

std::size_t HttpServer::tls_resumed() const { return state_->listener->tls_resumed(); }

std::size_t HttpServer::close_idle_connections(IdleEnd how) {
  return state_->listener->close_idle_connections(how);
}

}  // namespace orvane::testkit::kit
