#pragma once
// Clients that stop halfway, for integration tests: a raw connection that
// sends what it is given and no more (a header that never ends, a push cut
// off or stalled in its pack), and the pieces of a push request.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process/run.hpp"
#include "src/git/protocol/pkt_line.hpp"

namespace vesk::testing {

// One TCP connection to 127.0.0.1:port.
class RawConnection {
 public:
  explicit RawConnection(unsigned short port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawConnection() { close(); }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return connected_; }

  // Writes all of `bytes`; false once the connection is gone.
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      const auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Goes away: with a reset (as a dropped link looks once the peer writes)
  // or a plain close.
  void close(bool reset = false) {
    if (fd_ < 0) return;
    if (reset) {
      linger l{1, 0};
      ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
    ::close(fd_);
    fd_ = -1;
  }

  // Reads until the server ends the connection (end of stream or reset) or
  // `within` passes; whether it ended. What it sent is kept.
  bool ended_by_server(std::chrono::milliseconds within) {
    const auto until = std::chrono::steady_clock::now() + within;
    char buf[4096];
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      const auto n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return true;
      received_.append(buf, static_cast<std::size_t>(n));
    }
  }

  const std::string& received() const { return received_; }

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::string received_;
};

inline std::string pkt(std::string_view payload) { return git::protocol::PktLine::data(payload).encode(); }

// The command section of a push of one ref, with its capabilities, ending in
// a flush.
inline std::string push_commands(const std::string& old_oid, const std::string& new_oid, const std::string& ref,
                                 const std::string& capabilities = "report-status side-band-64k") {
  return pkt(old_oid + " " + new_oid + " " + ref + std::string(1, '\0') + capabilities + "\n") + "0000";
}

// The pack of everything `revs` (one per line, "^id" for what to leave
// out) reaches, from the work tree at `work`.
inline std::string pack_of(const std::filesystem::path& work, const std::string& revs) {
  platform::process::Command pack("git", {"pack-objects", "--stdout", "--revs", "--quiet"});
  pack.cwd = work;
  auto packed = platform::process::run_capture(pack, revs + "\n");
  EXPECT_TRUE(packed && packed->status.success());
  return packed ? packed->stdout_data : std::string();
}

// The header of a push request announcing a body of `length` bytes.
inline std::string push_header(const std::string& target, std::size_t length) {
  return "POST " + target + " HTTP/1.1\r\nHost: relay.test\r\nContent-Type: application/x-git-receive-pack-request\r\n" +
         "Content-Length: " + std::to_string(length) + "\r\n\r\n";
}

// The quarantine directories of git receive-pack anywhere below `root`.
inline std::vector<std::filesystem::path> push_quarantines(const std::filesystem::path& root) {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  for (std::filesystem::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename().string().starts_with("tmp_objdir-incoming-")) out.push_back(it->path());
  return out;
}

// The object store of identifier `identifier`'s family below the git data
// root `root`, whatever its object format; empty when there is none.
inline std::filesystem::path family_path(const std::filesystem::path& root, const std::string& identifier) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(root / ".quorl" / "families", ec), end; !ec && it != end; it.increment(ec))
    if (std::filesystem::exists(it->path() / (identifier + ".git"))) return it->path() / (identifier + ".git");
  return {};
}

// What a git killed in the middle of a pack leaves in each object directory
// of `objects`: a quarantine holding a partial pack of 1000 bytes. Their
// paths.
inline std::vector<std::filesystem::path> plant_push_quarantines(const std::vector<std::filesystem::path>& objects) {
  std::vector<std::filesystem::path> out;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    auto dir = objects[i] / ("tmp_objdir-incoming-left" + std::to_string(i));
    std::filesystem::create_directories(dir / "pack");
    std::ofstream(dir / "pack" / "tmp_pack_partial") << std::string(1000, 'p');
    out.push_back(dir);
  }
  return out;
}

}  // namespace vesk::testing
