#pragma once
// Pushes that end early, driven against a running server on either push
// road: a request cut off at several points of its pack, one that stalls
// with its connection open, one that trickles in.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/eventually.hpp"
#include "support/git_http_client.hpp"
#include "support/raw_client.hpp"
#include "support/server_fixture.hpp"

namespace vesk::testing {

inline std::size_t occurrences(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Sends the push `body` to `target` once for each cut point (the command
// section, `commands` bytes, alone; the pack's header; a tenth, half and
// all but the last byte of the pack), closing the connection there (once
// with a reset), and waits each time for the server to log `stopped` once
// more. Afterwards no quarantine of git's is left below `git_root`.
inline void cut_pushes(ServerProcess& server, const std::string& target, const std::string& body, std::size_t commands,
                       const std::filesystem::path& git_root, const std::string& stopped) {
  const struct {
    const char* what;
    std::size_t sent;
    bool reset;
  } cuts[] = {
      {"commands only", commands, false},
      {"pack header", commands + 12, false},
      {"a tenth of the pack", commands + (body.size() - commands) / 10, true},
      {"half of the pack", body.size() / 2, false},
      {"all but its last byte", body.size() - 1, false},
  };
  const std::size_t before = occurrences(server.output(), stopped);
  std::size_t done = 0;
  for (const auto& cut : cuts) {
    SCOPED_TRACE(cut.what);
    RawConnection client(server.port());
    ASSERT_TRUE(client.send(push_header(target, body.size()) + body.substr(0, cut.sent)));
    // Once git has the pack's header it keeps the pack in its quarantine.
    if (cut.sent > commands) {
      ASSERT_TRUE(eventually([&] { return !push_quarantines(git_root).empty(); })) << server.output();
    }
    client.close(cut.reset);
    ++done;
    ASSERT_TRUE(server.child().wait_until(
        [&](const std::string& out) { return occurrences(out, stopped) >= before + done; }, kGenerousWait))
        << server.output();
    EXPECT_EQ(push_quarantines(git_root), std::vector<std::filesystem::path>{});
  }
}

// Sends the first `sent` bytes of the push `body` to `target` and then
// nothing, keeping the connection open; returns once git has started on
// the pack (its quarantine is there below `git_root`).
inline std::unique_ptr<RawConnection> stall_push(ServerProcess& server, const std::string& target,
                                                 const std::string& body, std::size_t sent,
                                                 const std::filesystem::path& git_root) {
  auto client = std::make_unique<RawConnection>(server.port());
  EXPECT_TRUE(client->send(push_header(target, body.size()) + body.substr(0, sent)));
  EXPECT_TRUE(eventually([&] { return !push_quarantines(git_root).empty(); })) << server.output();
  return client;
}

// Posts the push `body` to `target` a tenth at a time, waiting `gap`
// between two pieces; the answer.
inline boost::beast::http::response<boost::beast::http::string_body> trickle_push(unsigned short port,
                                                                                  const std::string& target,
                                                                                  const std::string& body,
                                                                                  std::chrono::milliseconds gap) {
  const std::size_t piece = body.size() / 10 + 1;
  std::size_t at = 0;
  BodyPieces pieces = [&]() -> std::optional<std::string> {
    if (at >= body.size()) return std::nullopt;
    if (at > 0) std::this_thread::sleep_for(gap);
    std::string out = body.substr(at, piece);
    at += out.size();
    return out;
  };
  return http_post_pieces(port, target, body.size(), pieces,
                          {{"Content-Type", "application/x-git-receive-pack-request"}});
}

}  // namespace vesk::testing
