#include "src/git/protocol/pkt_line.hpp"

#include <gtest/gtest.h>

#include "src/http/git/git_error.hpp"
#include "src/metrics/metrics.hpp"

using namespace vesk::git::protocol;
namespace gh = vesk::git::handlers;
using namespace std::string_literals;

namespace {

std::string payload_of(const PktLine& p) {
  const auto* d = p.as_data();
  return d ? std::string(d->payload.begin(), d->payload.end()) : std::string("<flush>");
}

TEST(PktLine, ParsesFramesAndReportsIncompleteOrInvalid) {
  struct Case {
    std::string input;
    std::optional<PktLine::ParseError> error;
    std::string payload;  // "<flush>" for a flush
    std::string rest;
  };
  const std::vector<Case> cases = {
      {"0000", std::nullopt, "<flush>", ""},
      {"0000rest", std::nullopt, "<flush>", "rest"},
      {"0004", std::nullopt, "", ""},
      {"0009done\n0000", std::nullopt, "done\n", "0000"},
      {"000Adone\n\n", std::nullopt, "done\n\n", ""},  // upper-case digits read alike
      {"+008done", std::nullopt, "done", ""},          // a leading sign is a number sign
      {"0009done", PktLine::ParseError::Incomplete, "", ""},
      {"000", PktLine::ParseError::Incomplete, "", ""},
      {"", PktLine::ParseError::Incomplete, "", ""},
      {"0001", PktLine::ParseError::Invalid, "", ""},
      {"0002", PktLine::ParseError::Invalid, "", ""},
      {"0003", PktLine::ParseError::Invalid, "", ""},
      {"00g4abcd", PktLine::ParseError::Invalid, "", ""},
      {"-004", PktLine::ParseError::Invalid, "", ""},
      {"\xC3\xA9" "04", PktLine::ParseError::Invalid, "", ""},
  };
  for (const auto& c : cases) {
    auto r = PktLine::parse(c.input);
    if (c.error) {
      ASSERT_FALSE(r) << c.input;
      EXPECT_EQ(r.error(), *c.error) << c.input;
      continue;
    }
    ASSERT_TRUE(r) << c.input;
    EXPECT_EQ(payload_of(r->line), c.payload) << c.input;
    EXPECT_EQ(std::string(r->rest.begin(), r->rest.end()), c.rest) << c.input;
  }
}

// One reader of length words for every parser: the sign is git's leniency
// for its own status output only, and hand-read command sections stop at
// what they cannot read.
TEST(PktLine, LengthWordsAndPacketsReadInPlace) {
  struct Word {
    std::string word;
    std::optional<unsigned> strict, lenient;
  } words[] = {
      {"0000", 0u, 0u}, {"00aF", 0xafu, 0xafu}, {"+00a", std::nullopt, 0xau},
      {"00g0", std::nullopt, std::nullopt}, {"000", std::nullopt, std::nullopt}, {"-001", std::nullopt, std::nullopt},
  };
  for (const auto& w : words) {
    EXPECT_EQ(length_word_value(w.word, false), w.strict) << w.word;
    EXPECT_EQ(length_word_value(w.word, true), w.lenient) << w.word;
  }
  const std::string body = "0007abc0004" "0000" "0009rest";
  auto first = data_packet_at(body, 0);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->payload, "abc");
  auto empty = data_packet_at(body, first->end);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->payload, "");
  EXPECT_FALSE(data_packet_at(body, empty->end));         // the flush
  EXPECT_FALSE(data_packet_at(body, empty->end + 4));     // runs past the end
  EXPECT_FALSE(data_packet_at("0003", 0));                // shorter than its own length word
  EXPECT_FALSE(data_packet_at("+007abc", 0));             // no sign here
  EXPECT_FALSE(data_packet_at(body, body.size() + 1));
}

// Where a push's command section ends decides how much of the body is read
// before git starts: never less than the parsers that follow look at.
TEST(PktLine, LeadingPacketsEndAtTheFirstFlushOrTheFirstBadPacket) {
  const std::string cmd = "000bcommand";
  struct Case {
    std::string input;
    std::optional<std::size_t> end;
  } cases[] = {
      {"", std::nullopt},
      {"00", std::nullopt},
      {"0000", 4},
      {"0000PACK...", 4},
      {cmd, std::nullopt},                                    // more packets may follow
      {cmd.substr(0, 8), std::nullopt},                       // cut inside a packet
      {cmd + "0000PACK\x00\x00", cmd.size() + 4},
      {cmd + cmd + "0000", 2 * cmd.size() + 4},
      {cmd + "zzzz" + "0000", cmd.size()},                    // not a length word
      {cmd + "0003", cmd.size()},                             // lengths 1 to 3 are not valid here
      {"PACK", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(leading_packets_end(c.input), c.end) << c.input;
    // Read a byte at a time, the resuming scan agrees with a scan of each
    // prefix whole.
    LeadingPacketsScan scan;
    for (std::size_t n = 0; n <= c.input.size(); ++n) {
      const std::string_view prefix = std::string_view(c.input).substr(0, n);
      EXPECT_EQ(scan.end(prefix), leading_packets_end(prefix)) << c.input << " at " << n;
    }
  }
}

TEST(PktLine, EncodesAndRoundTrips) {
  EXPECT_EQ(PktLine::flush().encode(), "0000");
  EXPECT_EQ(PktLine::data("abc").encode(), "0007abc");
  EXPECT_EQ(PktLine::data("").encode(), "0004");
  std::string big(65000, 'x');
  auto enc = PktLine::data(big).encode();
  EXPECT_EQ(enc.substr(0, 4), "fdec");
  auto back = PktLine::parse(enc);
  ASSERT_TRUE(back);
  EXPECT_EQ(payload_of(back->line), big);
}

TEST(GitService, NamesAndContentTypes) {
  EXPECT_EQ(service_name(GitService::UploadPack), "git-upload-pack");
  EXPECT_EQ(result_content_type(GitService::ReceivePack), "application/x-git-receive-pack-result");
  EXPECT_EQ(advertisement_content_type(GitService::UploadPack), "application/x-git-upload-pack-advertisement");
  EXPECT_EQ(service_from_name("git-receive-pack"), GitService::ReceivePack);
  EXPECT_EQ(service_from_name("git-upload-archive"), std::nullopt);
}

const std::string kSidebandPush =
    PktLine::data(std::string(40, '0') + " " + std::string(40, '1') + " refs/heads/main\0report-status side-band-64k agent=git/2\n"s).encode() + "0000";

TEST(ErrPktLine, TrimsAndUsesSidebandOnlyForNegotiatedPushes) {
  EXPECT_EQ(gh::encode_err_pktline(GitService::UploadPack, "  no access \n"), "0012ERR no access\n");
  // Upload-pack never uses a side-band channel, even when the body asks.
  EXPECT_EQ(gh::encode_err_pktline(GitService::UploadPack, "x", kSidebandPush), "000aERR x\n");
  EXPECT_EQ(gh::encode_err_pktline(GitService::ReceivePack, "x", kSidebandPush), "000b\x03" "ERR x\n");
  EXPECT_EQ(gh::encode_err_pktline(GitService::ReceivePack, "x"), "000aERR x\n");
  // Unicode white space is trimmed too.
  EXPECT_EQ(gh::encode_err_pktline(GitService::UploadPack, "\xE2\x80\x83x\xC2\xA0"), "000aERR x\n");
}

TEST(ErrPktLine, LongMessagesAreCutToOnePacket) {
  std::string huge(100000, 'e');
  huge[65520] = '\xC3';  // a character across the cut must not be split
  auto pkt = gh::encode_err_pktline(GitService::ReceivePack, "\xC3\xA9" + huge, kSidebandPush);
  auto r = vesk::git::protocol::PktLine::parse(pkt);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->rest.empty());
  auto body = payload_of(r->line);
  EXPECT_LE(pkt.size(), 65535u);
  EXPECT_TRUE(body.starts_with("\x03" "ERR \xC3\xA9" "eee"));
  EXPECT_TRUE(body.ends_with("e\n"));
}

TEST(ErrPktLine, SidebandDetection) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {kSidebandPush, true},
      {PktLine::data("old new ref\0side-band-64k"s).encode(), true},
      {PktLine::data("old new ref\0side-band report-status\n"s).encode(), false},
      {PktLine::data("old new ref side-band-64k\n").encode(), false},  // no NUL: no capabilities
      {"0000" + kSidebandPush, false},
      {kSidebandPush.substr(0, 20), false},
      {"", false},
  };
  for (const auto& [body, expected] : cases) EXPECT_EQ(gh::client_negotiated_sideband_64k(body), expected) << body;
}

TEST(ErrPktLine, RefusalResponseIsStatus200) {
  auto r = gh::build_git_protocol_error_response(GitService::ReceivePack, "authorisation failed: nope");
  EXPECT_EQ(r.status, boost::beast::http::status::ok);
  EXPECT_EQ(r.headers[boost::beast::http::field::content_type], "application/x-git-receive-pack-result");
  EXPECT_EQ(r.headers[boost::beast::http::field::cache_control], "no-cache");
  EXPECT_EQ(r.body, "0023ERR authorisation failed: nope\n");
}

TEST(GitErrorText, DisplayForms) {
  EXPECT_EQ(gh::GitError::repository_not_found().display(), "repository not found");
  EXPECT_EQ(gh::GitError::process_failed(128).display(), "git process failed with code: Some(128)");
  EXPECT_EQ(gh::GitError::process_failed(std::nullopt).display(), "git process failed with code: None");
  EXPECT_EQ(gh::GitError::spawn("No such file").display(), "failed to spawn git process: No such file");
  EXPECT_TRUE(gh::is_routine_missing_object_error("fatal: git upload-pack: not our ref 1234\n"));
  EXPECT_TRUE(gh::is_routine_missing_object_error("\xFF Server does not allow request for unadvertised object x"));
  EXPECT_FALSE(gh::is_routine_missing_object_error("fatal: protocol error"));
  gh::record_git_operation(nullptr, "clone", "success");  // no metrics: nothing happens
}

}  // namespace
