#pragma once
// A git host on a loopback port for tests of the purgatory fetch. Until it
// is told otherwise it answers every HTTP request with 404 and counts the
// requests; once pointed at an upstream port (a server that has the
// repository) it passes each new connection through to it, byte for byte,
// so the same clone URL starts serving the data, as fast as it comes or,
// once throttled, at a bounded rate towards the client (a slow host), or
// dropping each connection once it has sent so many bytes to the client (a
// flaky network).
//
//   CloneHost host;
//   ... host.url("/" + npub + "/repo.git") in an announcement ...
//   EXPECT_LE(host.requests(), 2);
//   host.forward_to(other_server.port());
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vesk::testing {

class CloneHost {
 public:
  CloneHost() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        ::listen(listen_fd_, 64) != 0)
      return;
    socklen_t len = sizeof sa;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  CloneHost(const CloneHost&) = delete;
  CloneHost& operator=(const CloneHost&) = delete;
  ~CloneHost() {
    stop_ = true;
    if (acceptor_.joinable()) acceptor_.join();
    std::vector<std::thread> workers;
    {
      std::lock_guard lk(mu_);
      workers.swap(workers_);
    }
    for (auto& t : workers) t.join();
    if (listen_fd_ >= 0) ::close(listen_fd_);
  }

  unsigned short port() const { return port_; }
  // "http://127.0.0.1:PORT" followed by `path`.
  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  // Requests answered with 404 so far.
  int requests() const { return requests_.load(); }
  // Connections made from now on are passed through to 127.0.0.1:`upstream`.
  void forward_to(unsigned short upstream) { upstream_ = upstream; }
  // What goes to clients goes at most this fast from now on, on open
  // connections too; 0 lifts the bound.
  void throttle(std::size_t bytes_per_second) { rate_ = bytes_per_second; }
  // Connections made from now on are dropped once they have sent `bytes`
  // to the client; 0 lets them run.
  void cut_after(std::size_t bytes) { cut_after_ = bytes; }
  // Connections dropped so far.
  int cuts() const { return cuts_.load(); }

 private:
  void accept_loop() {
    while (!stop_) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard lk(mu_);
      workers_.emplace_back([this, fd] {
        if (const unsigned short up = upstream_) pass_through(fd, up);
        else answer_not_found(fd);
        ::close(fd);
      });
    }
  }

  // Reads `fd` for at most 50 ms; what was read, 0 at its end, -1 on error
  // or when the host stops.
  ssize_t read_some(int fd, char* buf, std::size_t size) const {
    for (;;) {
      if (stop_) return -1;
      pollfd p{fd, POLLIN, 0};
      const int r = ::poll(&p, 1, 50);
      if (r < 0) return -1;
      if (r > 0) return ::read(fd, buf, size);
    }
  }

  static bool write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
      const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
      if (n <= 0) return false;
      data += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }

  void answer_not_found(int fd) {
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = read_some(fd, buf, sizeof buf);
      if (n <= 0) return;
      head.append(buf, static_cast<std::size_t>(n));
    }
    ++requests_;
    static constexpr std::string_view kAnswer =
        "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: 10\r\nConnection: close\r\n\r\n"
        "not found\n";
    write_all(fd, kAnswer.data(), kAnswer.size());
  }

  void pass_through(int fd, unsigned short upstream) {
    const int up = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (up < 0) return;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(upstream);
    ::inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
    if (::connect(up, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
      pollfd p[2] = {{fd, POLLIN, 0}, {up, POLLIN, 0}};
      char buf[16384];
      bool open = true;
      const std::size_t cut = cut_after_.load();
      std::size_t sent = 0;
      while (open && !stop_) {
        const int r = ::poll(p, 2, 50);
        if (r < 0) break;
        for (int i = 0; i < 2 && open; ++i) {
          if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
          // Towards the client, a throttled host sends a twentieth of its
          // rate every 50 ms.
          const std::size_t rate = i == 1 ? rate_.load() : 0;
          std::size_t want = rate ? std::clamp<std::size_t>(rate / 20, 1, sizeof buf) : sizeof buf;
          if (i == 1 && cut) want = std::min(want, cut - sent);
          const ssize_t n = ::read(p[i].fd, buf, want);
          open = n > 0 && write_all(p[1 - i].fd, buf, static_cast<std::size_t>(n));
          if (open && i == 1 && cut && (sent += static_cast<std::size_t>(n)) >= cut) {
            // Dropped as a network drops it: no more bytes, then the end.
            ++cuts_;
            open = false;
          }
          if (open && rate) std::this_thread::sleep_for(std::chrono::microseconds(n * 1000000 / rate));
        }
      }
    }
    ::close(up);
  }

  int listen_fd_ = -1;
  unsigned short port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<unsigned short> upstream_{0};
  std::atomic<std::size_t> rate_{0};
  std::atomic<std::size_t> cut_after_{0};
  std::atomic<int> cuts_{0};
  std::atomic<int> requests_{0};
  std::mutex mu_;
  std::vector<std::thread> workers_;  // guarded by mu_
  std::thread acceptor_;
};

}  // namespace vesk::testing
