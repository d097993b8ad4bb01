/*
 * Exercises the plan made from a git push body: prepare() parses the command section against a map
 * of the repository's current refs, git_request() gives the bytes meant for git, and response()
 * turns git's status report into the client's answer. The helpers build both ends of that path as
 * pkt-line text, so the tests can compare whole byte strings. No git process runs here; its
 * reports are written by hand. push_failed() takes no argument, so where a test checks it,
 * response() has been given git's report first.
 */
#include "src/http/git/push/plan.hpp"

#include <gtest/gtest.h>

#include "src/git/protocol/pkt_line.hpp"

namespace {

using vesk::git::protocol::PktLine;
using vesk::git::receive_pack_plan::ReceivePackPlan;
using vesk::git::receive_pack_plan::RefMap;

// As the old id of a command, forty zeros ask for the ref to be created; as the new id, for it to
// be deleted.
const std::string kZero(40, '0');
const std::string A(40, 'a');
const std::string B(40, 'b');
const std::string C(40, 'c');

// The four-digit hex length in front counts itself too: "unpack ok\n" is 10 bytes and becomes
// "000eunpack ok\n".
std::string pkt(std::string_view payload) { return PktLine::data(payload).encode(); }
const std::string kFlush = "0000";
// The length is passed because the literal holds NUL bytes: 4 + 3 + 1 + 12 = 20. Built from the
// pointer alone, the string would end after "PACK".
const std::string kPack("PACK\0\0\0\x02rest-of-pack", 20);

// A client request: the first command carries the capabilities.
std::string request(const std::vector<std::string>& commands, std::string_view caps, std::string_view pack = kPack) {
  std::string body;
  for (std::size_t i = 0; i < commands.size(); ++i) {
    std::string line = commands[i];
    // A counted one-character string is needed for the NUL: added as a plain literal it would
    // contribute nothing, and the capabilities would run into the ref name.
    if (i == 0) line += std::string(1, '\0') + std::string(caps);
    body += pkt(line + "\n");
  }
  // The flush closes the command section; the pack follows it raw, without pkt-line framing.
  return body + kFlush + std::string(pack);
}

// The report ends in a flush of its own, so even an empty list gives "0000" and not an empty
// string.
std::string report(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += pkt(l);
  return out + kFlush;
}

TEST(ReceivePackPlan, MalformedCommandSectionsGiveNoPlan) {
  struct Case {
    const char* name;
    std::string body;
  };
  // Each body breaks one rule of the command section. The truncated packet, for example, announces
  // 0063, or 99 bytes, and is cut after 20; the repeated ref is refused although its two updates,
  // A to B and B to C, would chain.
  const std::vector<Case> cases = {
      {"NUL in a later command",
       pkt(A + " " + B + " refs/heads/a" + '\0' + "report-status\n") + pkt(A + " " + B + " refs/heads/b" + '\0' + "x\n") +
           kFlush},
      {"same ref twice", request({A + " " + B + " refs/heads/a", B + " " + C + " refs/heads/a"}, "report-status")},
      {"ref outside refs/", request({A + " " + B + " HEAD"}, "report-status")},
      {"two spaces between fields", request({A + "  " + B + " refs/heads/a"}, "report-status")},
      {"short object id", request({A.substr(1) + " " + B + " refs/heads/a"}, "report-status")},
      {"only two fields", request({A + " " + B}, "report-status")},
      {"truncated packet", pkt(A + " " + B + " refs/heads/a\n").substr(0, 20)},
      {"invalid length word", "zzzz" + kFlush},
      {"shallow line first", request({"shallow " + A}, "report-status")},
  };
  // The ref map is empty, so a body has to be refused for its form and not for what the refs hold.
  for (const auto& c : cases) EXPECT_FALSE(ReceivePackPlan::prepare(c.body, {}).has_value()) << c.name;
}

TEST(ReceivePackPlan, AlreadyAppliedCommandsAreKeptFromGitOnlyWithAGoneDeletion) {
  RefMap refs{{"refs/heads/main", B}};
  // Re-creating main at its current value next to deleting a ref that is
  // already gone: both answered by the plan, git gets no command at all.
  auto body = request({kZero + " " + B + " refs/heads/main", A + " " + kZero + " refs/heads/gone"},
                      "report-status side-band-64k");
  auto plan = ReceivePackPlan::prepare(body, refs);
  ASSERT_TRUE(plan);
  ASSERT_EQ(plan->commands().size(), 2u);
  // main is at the requested B and gone is missing from the map, which is what counts; the old ids
  // the client sent, zero and A, match neither.
  EXPECT_TRUE(plan->commands()[0].already_applied);
  EXPECT_TRUE(plan->commands()[1].already_applied);
  EXPECT_FALSE(plan->sends_commands_to_git());
  EXPECT_EQ(plan->git_request(), kFlush + kPack);
  // Applied commands are restated as steps from the present value to itself, B to B and zero to
  // zero, and without the capabilities.
  EXPECT_EQ(plan->effective_command_section(),
            pkt(B + " " + B + " refs/heads/main\n") + pkt(kZero + " " + kZero + " refs/heads/gone\n") + kFlush);

  // One already-applied update and no deletion: git sees the push as sent.
  auto update = request({A + " " + B + " refs/heads/main", A + " " + C + " refs/heads/dev"}, "report-status");
  auto plain = ReceivePackPlan::prepare(update, refs);
  ASSERT_TRUE(plain);
  // main is at B already here too, but no absent ref is deleted in the same push, so the command
  // is left unmarked and the request passes through byte for byte.
  EXPECT_FALSE(plain->commands()[0].already_applied);
  EXPECT_EQ(plain->git_request(), update);

  // refs/nostr/ refs are never taken as applied.
  auto nostr = request({kZero + " " + B + " refs/nostr/" + std::string(64, 'e'), A + " " + kZero + " refs/heads/gone"},
                       "report-status");
  // The map holds the very value being pushed, so the refs/nostr/ prefix alone keeps this command
  // from being marked; the deletion beside it still is.
  auto np = ReceivePackPlan::prepare(nostr, {{"refs/nostr/" + std::string(64, 'e'), B}});
  ASSERT_TRUE(np);
  EXPECT_FALSE(np->commands()[0].already_applied);
  EXPECT_TRUE(np->commands()[1].already_applied);
  // The capabilities travel with the first command that goes to git.
  EXPECT_EQ(np->git_request(),
            pkt(kZero + " " + B + " refs/nostr/" + std::string(64, 'e') + '\0' + "report-status\n") + kFlush + kPack);
}

TEST(ReceivePackPlan, GitIsAlwaysAskedForAReport) {
  auto plan = ReceivePackPlan::prepare(request({A + " " + B + " refs/heads/main"}, "side-band-64k ofs-delta"), {});
  ASSERT_TRUE(plan);
  // The addition to git's capabilities must not change what the plan remembers of the client's own
  // request, since that decides the shape of the response.
  EXPECT_FALSE(plan->client_asked_for_report());
  EXPECT_EQ(plan->git_request(),
            pkt(A + " " + B + " refs/heads/main" + '\0' + "side-band-64k ofs-delta report-status\n") + kFlush + kPack);

  // git's forced report is consumed: the client gets a lone flush on
  // side-band, or nothing at all without it.
  EXPECT_EQ(plan->response(report({"unpack ok\n", "ok refs/heads/main\n"})), kFlush);
  // Swallowing the report does not lose its verdict: the plan has still read the ok for main.
  EXPECT_FALSE(plan->push_failed());
  auto bare = ReceivePackPlan::prepare(request({A + " " + B + " refs/heads/main"}, "ofs-delta"), {});
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->response(report({"unpack ok\n", "ok refs/heads/main\n"})), "");

  auto v2 = ReceivePackPlan::prepare(request({A + " " + B + " refs/heads/main"}, "report-status-v2"), {});
  ASSERT_TRUE(v2);
  EXPECT_TRUE(v2->client_asked_for_report());
  // report-status-v2 already makes git report, so nothing is appended and the request stays as
  // sent.
  EXPECT_EQ(v2->git_request(), request({A + " " + B + " refs/heads/main"}, "report-status-v2"));
}

TEST(ReceivePackPlan, RebuiltReports) {
  struct Case {
    const char* name;
    std::string caps;
    std::vector<std::string> git_lines;
    std::vector<std::string> expected;
    bool failed;
  };
  // main comes before dev, and a rebuilt report keeps that order however git lists them.
  const std::vector<std::string> cmds = {A + " " + B + " refs/heads/main", A + " " + C + " refs/heads/dev"};
  // An unpack line other than ok overrides the results per ref: main is reported ok in the
  // unpacker error case and still comes out as ng. With atomic the reason changes to the atomic
  // one for each ref.
  const std::vector<Case> cases = {
      {"complete success", "report-status", {"unpack ok\n", "ok refs/heads/main\n", "ok refs/heads/dev\n"},
       {"unpack ok\n", "ok refs/heads/main\n", "ok refs/heads/dev\n"}, false},
      {"git forgot a ref", "report-status", {"unpack ok\n", "ok refs/heads/main\n"},
       {"unpack ok\n", "ok refs/heads/main\n", "ng refs/heads/dev missing Git status\n"}, true},
      {"order follows the request", "report-status", {"unpack ok\n", "ng refs/heads/dev stale info\n", "ok refs/heads/main\n"},
       {"unpack ok\n", "ok refs/heads/main\n", "ng refs/heads/dev stale info\n"}, true},
      {"option lines follow their ref", "report-status-v2",
       {"unpack ok\n", "ok refs/heads/main\n", "option refname refs/heads/x\n", "ok refs/heads/dev\n"},
       {"unpack ok\n", "ok refs/heads/main\n", "option refname refs/heads/x\n", "ok refs/heads/dev\n"}, false},
      {"unpacker error", "report-status", {"unpack index-pack abnormal exit\n", "ok refs/heads/main\n"},
       {"unpack index-pack abnormal exit\n", "ng refs/heads/main unpacker error\n", "ng refs/heads/dev unpacker error\n"},
       true},
      {"atomic unpacker error", "report-status atomic", {"unpack bad\n"},
       {"unpack bad\n", "ng refs/heads/main atomic push failure\n", "ng refs/heads/dev atomic push failure\n"}, true},
      {"no report from git at all", "report-status", {},
       {"unpack missing Git status\n", "ng refs/heads/main unpacker error\n", "ng refs/heads/dev unpacker error\n"},
       true},
  };
  for (const auto& c : cases) {
    auto plan = ReceivePackPlan::prepare(request(cmds, c.caps), {});
    ASSERT_TRUE(plan) << c.name;
    // No lines means that git wrote nothing, not even a flush; report() would turn the empty list
    // into "0000".
    std::string status = c.git_lines.empty() ? std::string() : report(c.git_lines);
    EXPECT_EQ(plan->response(status), report(c.expected)) << c.name;
    EXPECT_EQ(plan->push_failed(), c.failed) << c.name;
  }
}

TEST(ReceivePackPlan, LongSidebandReportsAreSplitIntoChannelOnePackets) {
  std::vector<std::string> cmds, lines{"unpack ok\n"};
  // A report line takes 50 bytes plus the digits of its number, so 1500 of them, the unpack line
  // and the flush come to 79908 bytes, more than one side-band packet can carry.
  for (int i = 0; i < 1500; ++i) {
    std::string ref = "refs/heads/branch-with-a-rather-long-name-" + std::to_string(i);
    cmds.push_back(A + " " + B + " " + ref);
    lines.push_back("ok " + ref + "\n");
  }
  auto plan = ReceivePackPlan::prepare(request(cmds, "report-status side-band-64k"), {});
  ASSERT_TRUE(plan);
  const std::string inner = report(lines);
  ASSERT_GT(inner.size(), 65515u);
  std::string out = plan->response(inner);

  // Demultiplex: every packet but the closing flush is channel 1 and at
  // most 65515 bytes of the report.
  std::string joined;
  std::string_view rest = out;
  int packets = 0;
  while (true) {
    // Each pass takes one packet off the front and goes on with the remainder. A parse failure
    // leaves the test through the ASSERT, so bad output cannot keep the loop running.
    auto p = PktLine::parse(rest);
    ASSERT_TRUE(p);
    rest = std::string_view(reinterpret_cast<const char*>(p->rest.data()), p->rest.size());
    if (p->line.is_flush()) break;
    const auto& payload = p->line.as_data()->payload;
    ASSERT_EQ(payload[0], 1);
    // One payload byte is the channel number. A whole packet of 65520 bytes, less 4 for the length
    // word and 1 for the channel, leaves 65515.
    ASSERT_LE(payload.size() - 1, 65515u);
    joined.append(payload.begin() + 1, payload.end());
    ++packets;
  }
  EXPECT_TRUE(rest.empty());
  EXPECT_GE(packets, 2);
  // The joined bytes include the report's own closing flush; the one that ended the loop belongs
  // to the side-band stream around it.
  EXPECT_EQ(joined, inner);
}

}  // namespace
