#pragma once
// An offline rig of real servers that sync from each other: each server
// gets a loopback listener bound here (so its address, and with it
// VESK_DOMAIN, is known before it starts), its own data directory, the
// quick sync timings, and no relay list that would reach another host.
// Server B syncs from A as its bootstrap relay; C is ready for tests that
// need a third party.
//
//   SyncRig rig;
//   ASSERT_TRUE(rig.a.start()) << rig.a.output();
//   ASSERT_TRUE(rig.b.start(rig.bootstrap_from(rig.a))) << rig.b.output();
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>

#include "platform/nostr/keys.hpp"
#include "platform/nostr/nip19.hpp"
#include "support/git_work.hpp"
#include "support/relay_client.hpp"
#include "support/server_fixture.hpp"
#include "support/signed_event.hpp"

namespace vesk::testing {

// One rig server: a listener it inherits, and the real binary behind it.
class RigServer {
 public:
  RigServer() = default;
  RigServer(const RigServer&) = delete;
  RigServer& operator=(const RigServer&) = delete;
  ~RigServer() { close_listener(); }

  // Binds the listener; the port is known from here on.
  bool bind() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return false;
    // The server's connections inherit it, so a restart can bind the port
    // again while those of the dead server linger in TIME_WAIT.
    const int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd_, 64) != 0) return false;
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    return true;
  }

  // Binds the listener again on the port the server had (a restart after
  // the server died: its peers keep the address they know).
  bool rebind() {
    if (port_ == 0) return false;
    close_listener();
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return false;
    const int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port_);
    ::inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd_, 64) != 0) {
      close_listener();
      return false;
    }
    return true;
  }

  // The rig's settings, then `extra`; the listener is closed here once the
  // server has it.
  bool start(const std::map<std::string, std::string>& extra = {}) { return start_server(extra, true); }

  // The same with the timings an operator's server has (no test mode, so no
  // inherited listener): the server binds the rig's port itself, which is
  // let go just before. For benchmarks of what a server costs over time.
  bool start_with_production_timings(const std::map<std::string, std::string>& extra = {}) {
    return start_server(extra, false);
  }

 private:
  bool start_server(const std::map<std::string, std::string>& extra, bool test_mode) {
    if (fd_ < 0 && !bind()) return false;
    ServerOptions options;
    options.env = {
        {"VESK_DOMAIN", address()},
        {"VESK_SYNC_ALLOW_NON_GLOBAL_TARGETS", "true"},
        {"VESK_SYNC_BASE_BACKOFF_SECS", "1"},
        {"VESK_SYNC_MAX_BACKOFF_SECS", "8"},
        {"VESK_USER_INDEX_RELAYS", ""},
        {"VESK_SYNC_PLUS_FALLBACK_RELAYS", ""},
        {"VESK_LOG_LEVEL", "info,vesk_quorl::sync=debug"},
    };
    if (test_mode) {
      options.env["VESK_TEST"] = "1";
      options.env["VESK_TEST_LISTENER_FD"] = std::to_string(fd_);
      options.keep_fds = {fd_};
    } else {
      close_listener();
      options.env["VESK_BIND_ADDRESS"] = address();
    }
    for (const auto& [k, v] : extra) options.env[k] = v;
    const bool started = server_.start(options);
    close_listener();
    return started;
  }

 public:

  // "127.0.0.1:PORT"
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  // The relay URL other servers use: "ws://127.0.0.1:PORT".
  std::string relay_url() const { return "ws://" + address(); }
  unsigned short port() const { return port_; }

  const std::string& output() const { return server_.output(); }
  ServerProcess& process() { return server_; }
  int stop() { return server_.stop(); }

  // Whether `needle` shows in the output, waiting up to `timeout`.
  bool shows(const std::string& needle, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    return server_.child().wait_until(
        [&](const std::string& out) { return out.find(needle) != std::string::npos; }, timeout);
  }

  // Whether this server confirmed a repository's history from `relay` (a
  // Core batch with one repository in full; `method`, when given, is its
  // sync method), waiting up to `timeout`. Live coverage of the repository
  // is in place by then: it is extended before the history is asked for.
  bool confirms_repository_from(const std::string& relay, const std::string& method = "",
                                std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    const std::string line = "Batch confirmed - items moved from pending to confirmed relay=\"" + relay + "\"";
    const std::string detail =
        method.empty() ? "full_repos_confirmed=1" : "sync_method=\"" + method + "\" full_repos_confirmed=1";
    return server_.child().wait_until(
        [&](const std::string& out) {
          for (auto at = out.find(line); at != std::string::npos; at = out.find(line, at + 1)) {
            const std::string text = out.substr(at, out.find('\n', at) - at);
            if (text.find("purpose=\"Core\"") != std::string::npos && text.find(detail) != std::string::npos)
              return true;
          }
          return false;
        },
        timeout);
  }

  // The body of GET /metrics (in sync_rig.cpp, with the Beast client).
  std::string metrics() const;

  // Polls /metrics until `line` is one of its lines.
  bool metrics_show(const std::string& line, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const std::string body = "\n" + metrics();
      if (body.find("\n" + line + "\n") != std::string::npos) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      ::usleep(100 * 1000);
    }
  }

 private:
  void close_listener() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  int fd_ = -1;
  unsigned short port_ = 0;
  ServerProcess server_;
};

struct SyncRig {
  RigServer a;
  RigServer b;
  RigServer c;

  // Every listener is bound up front, so each server's peers are known.
  SyncRig() {
    a.bind();
    b.bind();
    c.bind();
  }

  // The settings of a server that syncs from `from` as its bootstrap relay.
  static std::map<std::string, std::string> bootstrap_from(const RigServer& from) {
    return {{"VESK_SYNC_BOOTSTRAP_RELAY_URL", from.relay_url()}};
  }
};

// The value of one metrics line that starts with `series` and a space; 0
// while the series is absent.
inline double metric_value(const std::string& body, const std::string& series) {
  const std::string text = "\n" + body;
  const auto at = text.find("\n" + series + " ");
  if (at == std::string::npos) return 0;
  return std::stod(text.substr(at + 1 + series.size() + 1));
}

// An announcement whose clone and relay URLs list every given server.
// `extra_relays` are listed as relays only (listeners that are no server).
inline platform::nostr::Event announcement_listing(const platform::nostr::Keys& keys, const std::string& identifier,
                                                   const std::vector<const RigServer*>& servers,
                                                   const std::vector<std::string>& extra_relays = {}) {
  const std::string npub = platform::nostr::encode_npub(keys.public_key());
  platform::nostr::Tag clone{"clone"};
  platform::nostr::Tag relays{"relays"};
  for (const auto* server : servers) {
    clone.push_back("http://" + server->address() + "/" + npub + "/" + identifier + ".git");
    relays.push_back(server->relay_url());
  }
  for (const auto& url : extra_relays) relays.push_back(url);
  return sign(keys, 30617, {{"d", identifier}, clone, relays});
}

// Makes a repository accepted on `home`: the announcement and state given
// published there, and a one-commit branch at `tip` of `work` pushed with
// stock git. The text of the first failure, or empty.
inline std::string host_repository(RigServer& home, const platform::nostr::Keys& keys, const std::string& identifier,
                                   const platform::nostr::Event& announcement, const platform::nostr::Event& state,
                                   const std::filesystem::path& work) {
  RelayClient client(home.port());
  auto announced = client.publish(announcement);
  if (!announced.first) return "announcement refused: " + announced.second;
  auto stated = client.publish(state);
  if (!stated.first) return "state refused: " + stated.second;
  const std::string npub = platform::nostr::encode_npub(keys.public_key());
  auto pushed = git(work, {"push", "http://" + home.address() + "/" + npub + "/" + identifier + ".git", "main"});
  if (!pushed.ok) return "push failed: " + pushed.err;
  return {};
}

// The same announcement (listing `servers`, then `extra_relays`) and state
// accepted on every server of `homes`. The text of the first failure, or
// empty.
inline std::string publish_repository_on(const std::vector<RigServer*>& homes, const platform::nostr::Keys& keys,
                                         const std::string& identifier, const std::vector<const RigServer*>& servers,
                                         const std::vector<std::string>& extra_relays = {}) {
  const auto work = homes.front()->process().dir() / ("work-" + identifier);
  init_work_tree(work);
  const std::string tip = commit(work, "first");
  const auto announcement = announcement_listing(keys, identifier, servers, extra_relays);
  const auto state = sign(keys, 30618, {{"d", identifier}, {"refs/heads/main", tip}});
  for (auto* home : homes) {
    auto failed = host_repository(*home, keys, identifier, announcement, state, work);
    if (!failed.empty()) return home->address() + ": " + failed;
  }
  return {};
}

inline std::string publish_repository(RigServer& home, const platform::nostr::Keys& keys,
                                      const std::string& identifier, const std::vector<const RigServer*>& servers,
                                      const std::vector<std::string>& extra_relays = {}) {
  return publish_repository_on({&home}, keys, identifier, servers, extra_relays);
}

}  // namespace vesk::testing
