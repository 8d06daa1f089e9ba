// A server endpoint: one socket, connections routed by connection ID, an accept queue of connections
// whose handshake has completed.
#include <boost/asio/post.hpp>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "net/sockets/close_on_exec.hpp"
#include "udp_endpoint.hpp"

namespace orvane::net::quic::detail {

// The server's routing table and accept queue. Connections still in their handshake are held here;
// accepted ones belong to their handles, and the table keeps only weak references to them.
struct ServerEndpoint : CidRouter, std::enable_shared_from_this<ServerEndpoint> {
  std::shared_ptr<UdpSocket> sock;
  ServerTls tls;
  boost::asio::ip::udp::endpoint local;

  std::mutex m;
  std::map<std::string, std::weak_ptr<ConnectionCore>> by_cid;
  std::set<std::shared_ptr<ConnectionCore>> handshaking;
  std::set<std::shared_ptr<ConnectionCore>> touched;  // strand only
  std::deque<std::shared_ptr<ConnectionCore>> ready;
  runtime::detail::Listeners listeners;
  bool closed = false;

  // The length is passed explicitly, so an ID that contains zero bytes keeps them in its key.
  static std::string key(const std::uint8_t* data, std::size_t len) {
    return std::string(reinterpret_cast<const char*>(data), len);
  }

  void add_cid(const ngtcp2_cid& cid, const std::shared_ptr<ConnectionCore>& core) override {
    std::lock_guard lk(m);
    by_cid[key(cid.data, cid.datalen)] = core;
  }
  void remove_cid(const ngtcp2_cid& cid) override {
    std::lock_guard lk(m);
    by_cid.erase(key(cid.data, cid.datalen));
  }

  void deliver(const std::uint8_t* data, std::size_t len, sockaddr* from, socklen_t from_len) {
    ngtcp2_version_cid vc;
    // A short-header packet doesn't say how long its destination ID is, so the parser is told 18;
    // the IDs issued for this server must have that length, or later packets miss the table. A
    // packet that doesn't parse is dropped.
    if (ngtcp2_pkt_decode_version_cid(&vc, data, len, 18) != 0) return;
    std::shared_ptr<ConnectionCore> core;
    {
      std::lock_guard lk(m);
      if (closed) return;
      auto it = by_cid.find(key(vc.dcid, vc.dcidlen));
      if (it != by_cid.end()) {
        core = it->second.lock();
        // An expired entry is removed when a lookup meets it, and the packet then goes on as if
        // its ID were unknown.
        if (!core) by_cid.erase(it);
      }
    }
    if (!core) {
      ngtcp2_pkt_hd hd;
      // Only a packet that can open a connection gets past this; a late one for a connection that
      // is gone ends here.
      if (ngtcp2_accept(&hd, data, len) != 0) return;
      boost::asio::ip::udp::endpoint remote;
      std::memcpy(remote.data(), from, from_len);
      ConnectionCore::Addresses a = addresses_of(local, remote);
      core = std::make_shared<ConnectionCore>(sock, a);
      // The core gets a weak router: handshaking will own the core, and a strong link back could
      // form a cycle.
      if (!core->init_server(hd, tls, weak_from_this())) return;
      {
        std::lock_guard lk(m);
        by_cid[key(vc.dcid, vc.dcidlen)] = core;  // the client's first packets carry the ID it chose
        handshaking.insert(core);
      }
    }
    // Called without m held, because add_cid and remove_cid lock the same non-recursive mutex.
    core->on_packet(data, len, from, from_len);
    // The set folds repeats: 64 packets for one connection in a batch lead to a single after_io.
    touched.insert(core);
  }

  void after_batch() {
    auto batch = std::move(touched);
    touched.clear();
    for (auto& core : batch) {
      core->after_io();
      std::lock_guard lk(m);
      // A core that was already queued or accepted has left handshaking, so it can't enter ready
      // twice.
      if (!handshaking.count(core)) continue;
      // Completion is tested first, so a connection that completed and ended within one batch is
      // still queued; one that ended before completing is dropped and accept never sees it.
      if (core->handshake_completed()) {
        handshaking.erase(core);
        ready.push_back(core);
        listeners.fire_all();
      } else if (core->is_over()) {
        handshaking.erase(core);
      }
    }
  }
};

Result<std::shared_ptr<ServerEndpoint>> listen_server(boost::asio::any_io_executor ex,
                                                      const boost::asio::ip::udp::endpoint& local,
                                                      const ServerOptions& options) {
  auto tls = load_server_tls(options);
  if (!tls) return runtime::unexpected(tls.error());
  Strand strand = boost::asio::make_strand(ex);
  boost::asio::ip::udp::socket socket(strand);
  boost::system::error_code ec;
  ec = open_close_on_exec(socket, local.protocol());
  if (!ec) socket.bind(local, ec);
  if (ec) return runtime::unexpected(ec.message());
  size_buffers(socket);
  // With port 0 the kernel picks the port, so the address is read back after the bind.
  auto bound = socket.local_endpoint(ec);
  if (ec) return runtime::unexpected(ec.message());
  auto endpoint = std::make_shared<ServerEndpoint>();
  endpoint->sock = std::make_shared<UdpSocket>(strand, std::move(socket));
  endpoint->tls = std::move(*tls);
  endpoint->local = bound;
  // The loop is started on the strand because deliver and after_batch use touched without a lock.
  // The raw pointer stays valid since read_loop holds the shared endpoint until the socket closes.
  boost::asio::post(strand, [endpoint] {
    read_loop(endpoint, endpoint->sock,
              [e = endpoint.get()](const std::uint8_t* d, std::size_t n, sockaddr* from, socklen_t len) {
                e->deliver(d, n, from, len);
              });
  });
  return endpoint;
}

}  // namespace orvane::net::quic::detail

namespace orvane::net::quic {

struct Server::Impl {
  std::shared_ptr<detail::ServerEndpoint> endpoint;
};

Result<Server> Server::listen(boost::asio::any_io_executor ex, const boost::asio::ip::udp::endpoint& local,
                              const ServerOptions& options) {
  auto endpoint = detail::listen_server(std::move(ex), local, options);
  if (!endpoint) return runtime::unexpected(endpoint.error());
  Server s;
  s.impl_ = std::make_shared<Impl>(Impl{std::move(*endpoint)});
  return s;
}

boost::asio::ip::udp::endpoint Server::local_endpoint() const {
  return impl_->endpoint->local;
}

runtime::Task<Result<Connection>> Server::accept() {
  auto e = impl_->endpoint;
  for (;;) {
    {
      std::lock_guard lk(e->m);
      // ready is looked at before closed, so connections queued before a close are still handed
      // out.
      if (!e->ready.empty()) {
        auto core = std::move(e->ready.front());
        e->ready.pop_front();
        co_return Connection(std::move(core));
      }
      if (e->closed) co_return runtime::unexpected(std::string("server closed"));
    }
    auto notify = runtime::detail::Notify::make();
    {
      std::lock_guard lk(e->m);
      e->listeners.add(notify);
      // A connection or a close may come between the first check and add. Checking again under the
      // lock fires the notify, so that wake-up isn't lost.
      if (!e->ready.empty() || e->closed) notify->fire();
    }
    struct Unlisten {
      detail::ServerEndpoint* e;
      std::shared_ptr<runtime::detail::Notify> n;
      // Runs on each turn of the loop, and also if the coroutine is destroyed while it waits, so
      // no stale listener is left behind.
      ~Unlisten() {
        std::lock_guard lk(e->m);
        e->listeners.remove(n);
      }
    } unlisten{e.get(), notify};
    co_await notify->wait();
  }
}

void Server::close() {
  if (!impl_) return;
  auto e = impl_->endpoint;
  {
    std::lock_guard lk(e->m);
    if (e->closed) return;
    e->closed = true;
    e->listeners.fire_all();
  }
  // The read loop uses the socket on the strand, so it is closed there too. Closing ends the
  // pending wait, and with it read_loop's hold on the endpoint.
  boost::asio::post(e->sock->strand, [e] {
    boost::system::error_code ec;
    e->sock->socket.close(ec);
    std::lock_guard lk(e->m);
    e->handshaking.clear();
  });
}

}  // namespace orvane::net::quic
