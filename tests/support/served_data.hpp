#pragma once
// What one server keeps, made through the real binary, to show that a
// refused start or command took nothing and that a start after it serves
// everything: a pushed repository with its announcement and state, a
// deleted one held in holding/ with its archive, and an announcement held
// until its first push.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "platform/nostr/keys.hpp"
#include "platform/nostr/nip19.hpp"
#include "support/git_work.hpp"
#include "support/relay_client.hpp"
#include "support/server_fixture.hpp"
#include "support/signed_event.hpp"

namespace vesk::testing {

inline std::string repo_url(const ServerProcess& server, const std::string& npub, const std::string& identifier) {
  return "http://127.0.0.1:" + std::to_string(server.port()) + "/" + npub + "/" + identifier + ".git";
}

struct Published {
  platform::nostr::Event announcement;
  platform::nostr::Event state;
};

// An announcement and a state of `identifier` with main at `tip`; both must
// be answered as held until the git data arrives.
inline Published announce_held(const ServerProcess& server, const platform::nostr::Keys& keys,
                               const std::string& identifier, const std::string& tip) {
  const auto npub = platform::nostr::encode_npub(keys.public_key());
  RelayClient client(server.port());
  Published p{sign(keys, 30617,
                   {{"d", identifier},
                    {"clone", "https://localhost/" + npub + "/" + identifier + ".git"},
                    {"relays", "wss://localhost"}}),
              sign(keys, 30618, {{"d", identifier}, {"refs/heads/main", tip}, {"HEAD", "ref: refs/heads/main"}})};
  for (const auto* e : {&p.announcement, &p.state}) {
    auto answer = client.publish(*e);
    EXPECT_TRUE(answer.first) << answer.second << "\n" << server.output();
    EXPECT_TRUE(answer.second.starts_with("purgatory: ")) << answer.second;
  }
  return p;
}

// Every path below `dir`: what a refused command must leave as it was.
inline std::set<std::string> tree(const std::filesystem::path& dir) {
  std::set<std::string> paths;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) paths.insert(entry.path().string());
  return paths;
}

inline bool one_error_line(const std::string& err) {
  return err.starts_with("Error: ") && err.find('\n') == err.size() - 1;
}

struct ServerData {
  platform::nostr::Keys keys = platform::nostr::Keys::generate();
  std::string npub = platform::nostr::encode_npub(keys.public_key());
  std::vector<std::string> announcements, states;
  std::string tip;  // main of the pushed repository "kept"
  std::filesystem::path archive;
  std::filesystem::path dir;  // the server's own directory
  std::filesystem::path relay_dir, git_dir;
  std::filesystem::path relay() const { return relay_dir; }
  std::filesystem::path git() const { return git_dir; }
  // The server on these two paths.
  ServerOptions options() const {
    ServerOptions o;
    o.env = {{"VESK_RELAY_DATA_PATH", relay_dir.string()}, {"VESK_GIT_DATA_PATH", git_dir.string()}};
    return o;
  }
};

// Fills a new install on `relay` and `git_root` (by default the server's
// relay/ and git/) and stops the server.
inline ServerData populate(ServerProcess& server, std::filesystem::path relay = {},
                           std::filesystem::path git_root = {}) {
  ServerData d;
  d.dir = server.dir();
  d.relay_dir = relay.empty() ? server.dir() / "relay" : std::move(relay);
  d.git_dir = git_root.empty() ? server.dir() / "git" : std::move(git_root);
  EXPECT_TRUE(server.start(d.options())) << server.output();
  const auto work = server.dir() / "work";
  init_work_tree(work);
  d.tip = commit(work, "first");
  for (const std::string identifier : {"kept", "gone"}) {
    const auto p = announce_held(server, d.keys, identifier, d.tip);
    EXPECT_TRUE(git(work, {"push", repo_url(server, d.npub, identifier), "main"}).ok) << server.output();
    if (identifier != "kept") continue;
    d.announcements.push_back(p.announcement.id.hex());
    d.states.push_back(p.state.id.hex());
  }
  announce_held(server, d.keys, "waiting", d.tip);
  RelayClient client(server.port());
  const auto request = sign(d.keys, 5, {{"a", "30617:" + d.keys.public_key().hex() + ":gone"}});
  EXPECT_TRUE(client.publish(request).first) << server.output();
  d.archive = d.git() / ".archive" / (d.npub + "/gone-" + std::to_string(request.created_at) + ".tar.gz");
  EXPECT_EQ(client.ids(R"({"kinds":[30617]})"), d.announcements) << server.output();
  EXPECT_EQ(server.stop(), 0) << server.output();
  EXPECT_TRUE(std::filesystem::is_regular_file(d.archive));
  return d;
}

// Whether the server on its own pair still serves its events and its
// repository (a clone holds main's commit), and keeps the held one and the
// deleted repository's archive.
inline void expect_intact(ServerProcess& server, const ServerData& d) {
  ASSERT_TRUE(server.start(d.options())) << server.output();
  RelayClient client(server.port());
  EXPECT_EQ(client.ids(R"({"kinds":[30617]})"), d.announcements) << server.output();
  EXPECT_EQ(client.ids(R"({"kinds":[30618]})"), d.states) << server.output();
  const auto clone = server.dir() / ("clone-" + platform::random_alnum(8));
  EXPECT_TRUE(git(server.dir(), {"clone", "--quiet", repo_url(server, d.npub, "kept"), clone.string()}).ok)
      << server.output();
  EXPECT_EQ(git(clone, {"rev-parse", "HEAD"}).out, d.tip + "\n");
  std::filesystem::remove_all(clone);
  EXPECT_EQ(server.stop(), 0) << server.output();
  EXPECT_TRUE(std::filesystem::is_regular_file(d.archive));
  EXPECT_TRUE(std::filesystem::exists(d.git() / d.npub / "kept.git" / "HEAD"));
  EXPECT_TRUE(std::filesystem::exists(d.git() / d.npub / "waiting.git" / "HEAD"));
}

}  // namespace vesk::testing
