/*
 * Wraps socket creation, closing and accepting so that new descriptors carry close-on-exec from
 * birth, leaving no gap in which another thread's exec could inherit them.
 */
#include "net/sockets/close_on_exec.hpp"

#include <sys/socket.h>
#include <unistd.h>

namespace orvane::net {

int open_socket_close_on_exec(int family, int type, int protocol) {
  return ::socket(family, type | SOCK_CLOEXEC, protocol);
}

void close_socket(int fd) { ::close(fd); }

boost::system::error_code accept_close_on_exec(boost::asio::ip::tcp::acceptor& listener,
                                               boost::asio::ip::tcp::socket& socket) {
  int fd;
  do {
    fd = ::accept4(listener.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    // A connection that was reset before it was taken is gone, like one that never came.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED) return boost::asio::error::would_block;
    return {errno, boost::system::system_category()};
  }
  boost::system::error_code ec;
  const auto local = listener.local_endpoint(ec);
  // The protocol comes from the listener, since accept4 was given no address to fill. Until
  // assign() succeeds, fd still belongs to this function, which has to close it.
  if (!ec) socket.assign(local.protocol(), fd, ec);
  if (ec) ::close(fd);
  return ec;
}

}  // namespace orvane::net
