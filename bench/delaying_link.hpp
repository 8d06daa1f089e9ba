/*
 * Accepts connections on a loopback port and relays each one to the upstream port through two
 * independent pumps, one for each direction. In a pump, a reader thread stamps each chunk with the
 * time it falls due and queues it, and a writer thread sleeps until that time before sending it
 * on. Delay therefore adds latency without limiting how much may be under way at once. Links stay
 * in the list until the destructor, which stops everything first and joins the threads afterwards.
 */
#pragma once
// A TCP link on 127.0.0.1 with a network's delay: every byte reaches the other end `one_way` after it was
// sent, in each direction, and a new connection's first bytes also wait out the TCP handshake's round trip
// (on a real link they could not leave before it). For benchmarks of what a round trip costs a call.
//
//   DelayingLink link(server.port(), std::chrono::milliseconds(40));   // an 80 ms round trip
//   ... client.get("https://127.0.0.1:" + std::to_string(link.port()) + "/") ...
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace orvane::bench {

class DelayingLink {
 public:
  using Clock = std::chrono::steady_clock;

  DelayingLink(std::uint16_t upstream_port, std::chrono::milliseconds one_way)
      : upstream_port_(upstream_port), one_way_(one_way) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Port 0 lets the kernel choose a free port, which getsockname then reads back for port().
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof address;
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listen_fd_, 64);
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }

  ~DelayingLink() {
    {
      // Setting the flag under the lock means a connection being accepted right now is either
      // already in the list and stopped here, or sees the flag and is closed by accept_loop.
      std::lock_guard lock(m_);
      stopping_ = true;
      for (const auto& link : links_) link->stop();
    }
    ::shutdown(listen_fd_, SHUT_RDWR);
    // Joined without the lock, since accept_loop may still need it. Once it has ended the list no
    // longer changes, so the links can be joined without locking.
    acceptor_.join();
    for (const auto& link : links_) link->join();
    ::close(listen_fd_);
  }
  DelayingLink(const DelayingLink&) = delete;
  DelayingLink& operator=(const DelayingLink&) = delete;

  std::uint16_t port() const { return port_; }

 private:
  static sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
  }

  // One direction of one connection: what is read from `from` is written to `to` once its time has come.
  class Pump {
   public:
    Pump(int from, int to, std::chrono::milliseconds delay, Clock::time_point not_before)
        : from_(from), to_(to), delay_(delay), not_before_(not_before) {}
    void start() {
      reader_ = std::thread([this] { read_loop(); });
      writer_ = std::thread([this] { write_loop(); });
    }
    void join() {
      reader_.join();
      writer_.join();
    }
    void stop() {
      std::lock_guard lock(m_);
      stopping_ = true;
      cv_.notify_all();
    }

   private:
    struct Chunk {
      Clock::time_point due;
      std::optional<std::string> bytes;  // none: the sender closed its side
    };
    void read_loop() {
      char buffer[64 * 1024];
      for (;;) {
        const auto n = ::recv(from_, buffer, sizeof buffer, 0);
        // With a one-way delay of 40 ms, a client's bytes read 1 ms after the accept are due at 80
        // + 40 = 120 ms; those read at 200 ms are due at 240 ms. Due times never decrease, so the
        // queue stays in sending order.
        const auto due = std::max(Clock::now(), not_before_) + delay_;
        std::lock_guard lock(m_);
        // An error ends the stream as a close does, and the end waits its turn behind the bytes
        // already queued.
        if (n <= 0) {
          queue_.push_back({due, std::nullopt});
          cv_.notify_all();
          return;
        }
        queue_.push_back({due, std::string(buffer, static_cast<std::size_t>(n))});
        cv_.notify_all();
      }
    }
    void write_loop() {
      std::unique_lock lock(m_);
      for (;;) {
        cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        if (stopping_) return;
        const auto due = queue_.front().due;
        // New chunks wake this wait but cannot shorten it, because the front is the earliest due;
        // only stopping ends it early.
        if (cv_.wait_until(lock, due, [&] { return stopping_; })) return;
        Chunk chunk = std::move(queue_.front());
        queue_.pop_front();
        // Sending may block, so the lock is released to let the reader go on stamping arrivals on
        // time and stop() get in.
        lock.unlock();
        // Only the sending half is closed, so replies can still flow the other way.
        if (!chunk.bytes) {
          ::shutdown(to_, SHUT_WR);
          return;
        }
        std::string_view rest = *chunk.bytes;
        while (!rest.empty()) {
          const auto n = ::send(to_, rest.data(), rest.size(), MSG_NOSIGNAL);
          if (n <= 0) return;
          rest.remove_prefix(static_cast<std::size_t>(n));
        }
        lock.lock();
      }
    }
    int from_;
    int to_;
    std::chrono::milliseconds delay_;
    Clock::time_point not_before_;
    std::mutex m_;
    std::condition_variable cv_;
    std::deque<Chunk> queue_;
    bool stopping_ = false;
    std::thread reader_;
    std::thread writer_;
  };

  struct Link {
    Link(int client, int server, std::chrono::milliseconds one_way)
        : client_fd(client),
          server_fd(server),
          // The client's first bytes leave after the SYN and SYN-ACK have crossed.
          up(client, server, one_way, Clock::now() + 2 * one_way),
          down(server, client, one_way, Clock::now()) {
      up.start();
      down.start();
    }
    ~Link() {
      ::close(client_fd);
      ::close(server_fd);
    }
    // Shutting the sockets down wakes threads blocked in recv or send; the pumps' own stop wakes
    // writers waiting on the queue.
    void stop() {
      ::shutdown(client_fd, SHUT_RDWR);
      ::shutdown(server_fd, SHUT_RDWR);
      up.stop();
      down.stop();
    }
    void join() {
      up.join();
      down.join();
    }
    int client_fd;
    int server_fd;
    Pump up;
    Pump down;
  };

  void accept_loop() {
    for (;;) {
      const int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in address = loopback(upstream_port_);
      // Without this, small writes could be held back for an acknowledgement, adding delay beyond
      // the configured one.
      const int one = 1;
      ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      ::setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      if (::connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(client);
        ::close(server);
        continue;
      }
      std::lock_guard lock(m_);
      if (stopping_) {
        ::close(client);
        ::close(server);
        return;
      }
      links_.push_back(std::make_unique<Link>(client, server, one_way_));
    }
  }

  std::uint16_t upstream_port_;
  std::chrono::milliseconds one_way_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::mutex m_;
  bool stopping_ = false;
  std::vector<std::unique_ptr<Link>> links_;
  std::thread acceptor_;
};

}  // namespace orvane::bench
