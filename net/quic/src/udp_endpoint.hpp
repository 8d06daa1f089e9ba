#pragma once
// What the client and the server endpoints share: socket set-up and the batched read loop on the strand.
#include <sys/socket.h>

#include <array>
#include <cstring>
#include <memory>

#include "connection_core.hpp"

namespace orvane::net::quic::detail {

inline constexpr int kSocketBuffer = 4 * 1024 * 1024;  // a burst of datagrams overflows the default
inline constexpr int kPacketsPerRead = 64;

inline void size_buffers(boost::asio::ip::udp::socket& s) {
  boost::system::error_code ec;
  s.set_option(boost::asio::socket_base::receive_buffer_size(kSocketBuffer), ec);
  s.set_option(boost::asio::socket_base::send_buffer_size(kSocketBuffer), ec);
}

inline ConnectionCore::Addresses addresses_of(const boost::asio::ip::udp::endpoint& local,
                                              const boost::asio::ip::udp::endpoint& remote) {
  ConnectionCore::Addresses a;
  std::memcpy(&a.local, local.data(), local.size());
  a.local_len = static_cast<socklen_t>(local.size());
  std::memcpy(&a.remote, remote.data(), remote.size());
  a.remote_len = static_cast<socklen_t>(remote.size());
  return a;
}

// Reads what the socket holds, hands each packet to `deliver`, then waits for more; ends when the socket closes.
template <class Owner, class Deliver>
void read_loop(std::shared_ptr<Owner> owner, std::shared_ptr<UdpSocket> sock, Deliver deliver) {
  sock->socket.async_wait(
      boost::asio::socket_base::wait_read, [owner, sock, deliver](boost::system::error_code ec) mutable {
        if (ec || !sock->socket.is_open()) return;
        std::array<std::uint8_t, 65536> buf;
        for (int i = 0; i < kPacketsPerRead; ++i) {
          sockaddr_storage from{};
          socklen_t from_len = sizeof from;
          const auto n = ::recvfrom(sock->socket.native_handle(), buf.data(), buf.size(), MSG_DONTWAIT,
                                    reinterpret_cast<sockaddr*>(&from), &from_len);
          if (n < 0) break;
          deliver(buf.data(), static_cast<std::size_t>(n), reinterpret_cast<sockaddr*>(&from), from_len);
        }
        owner->after_batch();
        read_loop(std::move(owner), std::move(sock), std::move(deliver));
      });
}

}  // namespace orvane::net::quic::detail
