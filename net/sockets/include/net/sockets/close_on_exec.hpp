#pragma once
// Sockets that are close-on-exec from the call that creates them. The web view starts its processes from a
// thread of its own at any moment, and a child holds every descriptor it inherits for its whole life: a
// broker or market-data connection would stay open in it after the program let go of it. Setting the flag
// just after open(2) leaves a window for such a start; SOCK_CLOEXEC and accept4 leave none. Asio opens and
// accepts without the flag, so the program's sockets are made here and handed to Asio:
//
//   tcp::socket socket(ex);
//   if (auto ec = net::open_close_on_exec(socket, endpoint.protocol())) return fail(ec);
//   socket.async_connect(endpoint, ...);   // Asio connects the open socket as it stands
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <cerrno>

namespace orvane::net {

// socket(2) with SOCK_CLOEXEC; -1 with errno set on failure. For libraries that take a descriptor (libcurl).
int open_socket_close_on_exec(int family, int type, int protocol);
// close(2) of a descriptor that open_socket_close_on_exec made and nobody took.
void close_socket(int fd);

// Opens `socket` (an Asio socket or acceptor, closed) for `protocol`.
template <class Socket>
boost::system::error_code open_close_on_exec(Socket& socket, const typename Socket::protocol_type& protocol) {
  const int fd = open_socket_close_on_exec(protocol.family(), protocol.type(), protocol.protocol());
  if (fd < 0) return {errno, boost::system::system_category()};
  boost::system::error_code ec;
  socket.assign(protocol, fd, ec);
  if (ec) close_socket(fd);
  return ec;
}

// Takes one waiting connection off `listener` into `socket` (closed) with accept4(SOCK_CLOEXEC). Asio's own
// accept has no such flag, so a listener is waited on for readability and then accepted from here; the
// listener must be non-blocking. would_block when nothing is waiting (the client gave up in between).
boost::system::error_code accept_close_on_exec(boost::asio::ip::tcp::acceptor& listener,
                                               boost::asio::ip::tcp::socket& socket);

}  // namespace orvane::net
