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
using vesk::testing::sign;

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

// A relay restarted soon after it died is a short disconnection: live
// subscriptions on the new session ask only for what comes next, so what
// the relay took while B was away comes through the catch-up from the end
// of the session.
TEST(SyncOutages, EventsARestartedRelayTookBeforeBWasBackReachBThroughTheQuickReconnect) {
  SyncRig rig;
  ASSERT_TRUE(rig.a.start()) << rig.a.output();
  ASSERT_TRUE(rig.b.start(SyncRig::bootstrap_from(rig.a))) << rig.b.output();
  const std::string relay = rig.a.relay_url();
  ASSERT_TRUE(rig.b.shows("Extended core live coverage with minimum churn relay=\"" + relay + "\"")) << rig.b.output();
  const auto owner = pn::Keys::generate();
  const std::string failed = vesk::testing::publish_repository_on({&rig.a, &rig.b}, owner, "repo", {&rig.a, &rig.b});
  ASSERT_TRUE(failed.empty()) << failed << "\n" << rig.a.output() << rig.b.output();
  // The repository is confirmed on A, so a reconnect catches up on it.
  ASSERT_TRUE(rig.b.confirms_repository_from(relay))
      << rig.b.output();

  rig.a.process().child().signal(SIGKILL);
  (void)rig.a.process().child().wait();
  // Three failed attempts (1, 2 and 4 s apart): the next one is 8 s away,
  // time enough to restart A and publish on it while B is still out.
  const std::string failures =
      "vesk_sync_connection_attempts_total{relay=\"" + relay + "\",result=\"failure\"} 3";
  ASSERT_TRUE(rig.b.metrics_show(failures, std::chrono::seconds(30))) << rig.b.metrics() << rig.b.output();
  ASSERT_TRUE(rig.a.rebind());
  ASSERT_TRUE(rig.a.start()) << rig.a.output();
  const std::string coordinate = "30617:" + owner.public_key().hex() + ":repo";
  const auto issue = sign(pn::Keys::generate(), 1621, {{"a", coordinate}, {"subject", "while away"}});
  const auto reply = sign(owner, 1622, {{"e", issue.id.hex()}, {"a", coordinate}});
  {
    vesk::testing::RelayClient on_a(rig.a.port());
    for (const auto* event : {&issue, &reply}) {
      auto sent = on_a.publish(*event);
      ASSERT_TRUE(sent.first) << sent.second << "\n" << rig.a.output();
    }
  }
  const std::string successes = "vesk_sync_connection_attempts_total{relay=\"" + relay + "\",result=\"success\"}";
  ASSERT_EQ(vesk::testing::metric_value(rig.b.metrics(), successes), 1) << "B was back before the events were in";

  ASSERT_TRUE(rig.b.shows("Short disconnection - initiating quick_reconnect relay=\"" + relay + "\"",
                          std::chrono::seconds(30)))
      << rig.b.output();
  vesk::testing::RelayClient on_b(rig.b.port());
  const std::string filter = R"({"ids":[")" + issue.id.hex() + R"(",")" + reply.id.hex() + R"("]})";
  std::size_t seen = 0;
  for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       seen < 2 && std::chrono::steady_clock::now() < deadline;) {
    ::usleep(200 * 1000);
    seen = on_b.ids(filter).size();
  }
  EXPECT_EQ(seen, 2u) << rig.b.output();
  EXPECT_EQ(rig.b.stop(), 0) << rig.b.output();
  EXPECT_EQ(rig.a.stop(), 0) << rig.a.output();
}

}  // namespace
