// Relays that fail: one whose process died is retried with a doubling
// backoff, and relays that can never work as they stand (a TLS certificate
// nobody vouches for, a listener that speaks no WebSocket) go on the naughty
// list instead of being retried on every pass.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <thread>

#include "support/sync_rig.hpp"

namespace {

namespace pn = platform::nostr;
using vesk::testing::RigServer;
using vesk::testing::SyncRig;
using vesk::testing::TempDir;

// A loopback listener on a port bound here, served by a thread: each
// connection is handed to `serve` and closed after it.
class Listener {
 public:
  explicit Listener(std::function<void(int)> serve) : serve_(std::move(serve)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 && ::listen(fd_, 16) == 0;
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    thread_ = std::thread([this] {
      while (!stop_.load()) {
        pollfd pfd{fd_, POLLIN, 0};
        if (::poll(&pfd, 1, 100) <= 0) continue;
        const int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn < 0) continue;
        timeval tv{2, 0};
        ::setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        serve_(conn);
        ::close(conn);
      }
    });
  }
  ~Listener() {
    stop_.store(true);
    thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return ok_; }
  unsigned short port() const { return port_; }

 private:
  std::function<void(int)> serve_;
  int fd_ = -1;
  bool ok_ = false;
  unsigned short port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A TLS context whose certificate for 127.0.0.1 signs itself, made with the
// openssl command; null when that failed.
std::shared_ptr<SSL_CTX> self_signed_context(const TempDir& dir) {
  const std::string d = dir.path().string();
  const std::string script = "cd '" + d +
                             "' && openssl req -x509 -newkey rsa:2048 -nodes -keyout key.pem -out cert.pem -days 2 "
                             "-subj '/CN=127.0.0.1' -addext 'subjectAltName=IP:127.0.0.1' >/dev/null 2>&1";
  if (std::system(script.c_str()) != 0) return nullptr;
  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  if (!ctx || SSL_CTX_use_certificate_chain_file(ctx.get(), (d + "/cert.pem").c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx.get(), (d + "/key.pem").c_str(), SSL_FILETYPE_PEM) != 1)
    return nullptr;
  return ctx;
}

void drain_request(int conn) {
  char buf[4096];
  (void)::recv(conn, buf, sizeof buf, 0);
}

TEST(SyncOutages, RelaysThatCanNeverWorkAsTheyStandGoOnTheNaughtyList) {
  TempDir pki("vesk-sync-pki");
  auto tls = self_signed_context(pki);
  ASSERT_TRUE(tls) << "openssl could not make a self-signed certificate";
  Listener tls_listener([tls](int conn) {
    SSL* ssl = SSL_new(tls.get());
    SSL_set_fd(ssl, conn);
    (void)SSL_accept(ssl);  // the client refuses the certificate
    SSL_free(ssl);
  });
  // Answers an upgrade with a plain page.
  Listener http_listener([](int conn) {
    drain_request(conn);
    const std::string page = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n\r\nhi";
    (void)::send(conn, page.data(), page.size(), MSG_NOSIGNAL);
  });
  ASSERT_TRUE(tls_listener.ok() && http_listener.ok());
  const std::string tls_relay = "wss://127.0.0.1:" + std::to_string(tls_listener.port());
  const std::string http_relay = "ws://127.0.0.1:" + std::to_string(http_listener.port());

  SyncRig rig;
  ASSERT_TRUE(rig.b.start()) << rig.b.output();
  const auto keys = pn::Keys::generate();
  const std::string failed =
      vesk::testing::publish_repository(rig.b, keys, "repo", {&rig.b}, {tls_relay, http_relay});
  ASSERT_TRUE(failed.empty()) << failed << "\n" << rig.b.output();

  const std::string line = "Relay has persistent configuration issue, added to naughty list relay=\"";
  EXPECT_TRUE(rig.b.shows(line + tls_relay + "\" category=\"tls_certificate_invalid\"")) << rig.b.output();
  EXPECT_TRUE(rig.b.shows(line + http_relay + "\" category=\"protocol_error\"")) << rig.b.output();
  EXPECT_TRUE(rig.b.metrics_show("vesk_sync_naughty_relays_total{category=\"tls_certificate_invalid\"} 1"))
      << rig.b.metrics();
  EXPECT_TRUE(rig.b.metrics_show("vesk_sync_naughty_relays_total{category=\"protocol_error\"} 1")) << rig.b.metrics();
  EXPECT_EQ(rig.b.stop(), 0) << rig.b.output();
}

// Seconds of the day of a log line's timestamp ("2026-12-31T05:53:14.876Z").
double line_seconds(const std::string& line) {
  const auto t = line.find('T');
  if (t == std::string::npos || line.size() < t + 16) return -1;
  return std::stod(line.substr(t + 1, 2)) * 3600 + std::stod(line.substr(t + 4, 2)) * 60 + std::stod(line.substr(t + 7, 9));
}

TEST(SyncOutages, ADeadRelayIsRetriedWithADoublingBackoff) {
  SyncRig rig;
  ASSERT_TRUE(rig.a.start()) << rig.a.output();
  ASSERT_TRUE(rig.b.start(SyncRig::bootstrap_from(rig.a))) << rig.b.output();
  const std::string relay = rig.a.relay_url();
  ASSERT_TRUE(rig.b.metrics_show("vesk_sync_relay_connected{relay=\"" + relay + "\"} 2")) << rig.b.metrics();
  rig.a.process().child().signal(SIGKILL);
  (void)rig.a.process().child().wait();

  // Attempts 1, 2, 4, 8 and 8 s apart (base 1, cap 8), the first counted
  // from the end of the session. The checker sees a backoff that ended only
  // on its next pass, up to 2 s later.
  const std::string ended = "Unexpected relay disconnect detected relay=\"" + relay + "\"";
  const std::string attempt = "Attempting reconnection relay=\"" + relay + "\"";
  ASSERT_TRUE(rig.b.process().child().wait_until(
      [&](const std::string& out) {
        std::size_t n = 0;
        for (auto at = out.find(attempt); at != std::string::npos; at = out.find(attempt, at + 1)) ++n;
        return n >= 5;
      },
      std::chrono::seconds(60)))
      << rig.b.output();
  const std::string& out = rig.b.output();
  auto time_of = [&](std::size_t pos) {
    const auto start = out.rfind('\n', pos);
    return line_seconds(out.substr(start == std::string::npos ? 0 : start + 1, 40));
  };
  std::vector<double> at{time_of(out.find(ended))};
  for (auto pos = out.find(attempt); pos != std::string::npos && at.size() < 6; pos = out.find(attempt, pos + 1))
    at.push_back(time_of(pos));
  const double backoff[] = {1, 2, 4, 8, 8};
  for (std::size_t i = 0; i < 5; ++i) {
    const double gap = at[i + 1] - at[i];
    EXPECT_GE(gap, backoff[i] - 0.05) << "gap " << i << "\n" << out;
    EXPECT_LE(gap, backoff[i] + 2.1) << "gap " << i << "\n" << out;
  }
  EXPECT_EQ(rig.b.stop(), 0) << rig.b.output();
}

}  // namespace
