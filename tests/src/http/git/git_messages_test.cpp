#include "src/http/git/git_messages.hpp"

#include <gtest/gtest.h>

#include "src/git/protocol/pkt_line.hpp"
#include "src/http/git/git_error.hpp"

namespace gh = vesk::git::handlers;
using vesk::git::protocol::GitService;
using vesk::git::protocol::PktLine;
using namespace std::string_literals;

namespace {

std::string packet(std::string_view payload) { return PktLine::data(payload).encode(); }

// The filter's output for `stream` fed in pieces of `step` bytes.
std::string filtered(std::string_view stream, std::size_t step) {
  gh::GitMessageFilter filter;
  std::string out;
  for (std::size_t at = 0; at < stream.size(); at += step) out += filter.feed(std::string(stream.substr(at, step)));
  return out + filter.finish();
}

TEST(GitMessages, MessagesLoseServerPathsAndEverythingElsePassesAsItCame) {
  // Pack data that happens to hold path-like bytes and message-like bytes.
  const std::string pack = "\x01PACK\x00\x00\x00\x02 /tmp/x/y.git \x02 ERR /var/a"s;
  struct Case {
    std::string name, stream, expected;
  };
  const std::vector<Case> cases = {
      {"fetch with side-band",
       packet("acknowledgments\n") + "0001" + packet("packfile\n") + packet("\x02" "Enumerating objects: 3, done.\r") +
           packet(pack) +
           packet("\x02" "error: object file /tmp/q/git/.quorl/families/sha1/r.git/objects/ab/cd is empty\n") +
           packet("\x03" "fatal: unable to read /srv/q/x\n") + "0000" + "0002",
       packet("acknowledgments\n") + "0001" + packet("packfile\n") + packet("\x02" "Enumerating objects: 3, done.\r") +
           packet(pack) + packet("\x02" "error: object file <server path> is empty\n") +
           packet("\x03" "fatal: unable to read <server path>\n") + "0000" + "0002"},
      {"report of a push", packet("unpack ok\n") + packet("ng refs/heads/main failed to update ref\n") + "0000",
       packet("unpack ok\n") + packet("ng refs/heads/main failed to update ref\n") + "0000"},
      {"ERR packet", packet("ERR upload-pack: not our ref in /var/lib/q/git\n"),
       packet("ERR upload-pack: not our ref in <server path>\n")},
      // Without side-band the pack follows the last packet raw: nothing
      // after it is read as packets.
      {"fetch without side-band", packet("NAK\n") + "PACK" + "0010\x02 /tmp/abc/de" + packet("ERR /tmp/x"),
       packet("NAK\n") + "PACK" + "0010\x02 /tmp/abc/de" + packet("ERR /tmp/x")},
      {"cut at the end", packet("NAK\n") + "003", packet("NAK\n") + "003"},
  };
  for (const auto& c : cases)
    for (std::size_t step : {std::size_t{1}, std::size_t{3}, std::size_t{7}, c.stream.size()})
      EXPECT_EQ(filtered(c.stream, step), c.expected) << c.name << ", pieces of " << step;
}

TEST(GitMessages, PacketPayloadsAndErrPacketsLoseServerPaths) {
  EXPECT_EQ(gh::client_packet_payload("\x02" "remote: fatal: '/tmp/g/x.git' is broken"),
            "\x02" "remote: fatal: '<server path>' is broken");
  EXPECT_EQ(gh::client_packet_payload("\x01/tmp/raw"), "\x01/tmp/raw");
  EXPECT_EQ(gh::client_packet_payload(""), "");
  EXPECT_EQ(gh::encode_err_pktline(GitService::UploadPack, "fatal: '/tmp/g/x.git' does not appear to be a git repository\n"),
            packet("ERR fatal: '<server path>' does not appear to be a git repository\n"));
}

}  // namespace
