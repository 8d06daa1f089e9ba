// A client endpoint: its own socket and its one connection. The socket closes once the connection is over.
#include <boost/asio/post.hpp>
#include <string>

#include "net/sockets/close_on_exec.hpp"
#include "udp_endpoint.hpp"

namespace orvane::net::quic::detail {

struct ClientEndpoint {
  std::weak_ptr<ConnectionCore> core;
  std::shared_ptr<UdpSocket> sock;
  void after_batch() {
    if (auto c = core.lock()) {
      c->after_io();
      if (c->is_over()) stop();
    } else {
      stop();
    }
  }
  void stop() {
    boost::system::error_code ec;
    sock->socket.close(ec);
  }
};

Result<std::shared_ptr<ConnectionCore>> connect_client(boost::asio::any_io_executor ex,
                                                       const boost::asio::ip::udp::endpoint& server,
                                                       const ClientOptions& options) {
  namespace ip = boost::asio::ip;
  Strand strand = boost::asio::make_strand(ex);
  ip::udp::socket socket(strand);
  boost::system::error_code ec;
  // The socket's family follows the server's: an IPv4-only socket cannot reach an IPv6 service.
  const ip::udp::endpoint any(server.address().is_v6() ? ip::udp::v6() : ip::udp::v4(), 0);
  // Close-on-exec from the start: a process the web view starts would hold the market-data socket.
  ec = open_close_on_exec(socket, any.protocol());
  if (!ec) socket.bind(any, ec);
  if (!ec) socket.connect(server, ec);
  if (ec) return runtime::unexpected(ec.message());
  size_buffers(socket);
  const auto local = socket.local_endpoint(ec);
  if (ec) return runtime::unexpected(ec.message());
  auto sock = std::make_shared<UdpSocket>(strand, std::move(socket));
  auto core = std::make_shared<ConnectionCore>(sock, addresses_of(local, server));
  if (auto r = core->init_client(options); !r) return runtime::unexpected(r.error());
  auto endpoint = std::make_shared<ClientEndpoint>(ClientEndpoint{core, sock});
  boost::asio::post(strand, [endpoint, core] {
    read_loop(endpoint, endpoint->sock,
              [weak = std::weak_ptr<ConnectionCore>(core)](const std::uint8_t* d, std::size_t n, sockaddr* from,
                                                           socklen_t len) {
                if (auto c = weak.lock()) c->on_packet(d, n, from, len);
              });
  });
  core->schedule_flush();
  return core;
}

}  // namespace orvane::net::quic::detail
