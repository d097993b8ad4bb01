// Where the push route stops reading before git starts on the pack.
#include <gtest/gtest.h>

#include "platform/async/runtime.hpp"
#include "src/git/protocol/pkt_line.hpp"
#include "src/http/git/receive_pack_body.hpp"

namespace {

namespace asio = boost::asio;
namespace gh = vesk::git::handlers;
using vesk::git::protocol::PktLine;

// Hands out `data` in pieces, then fails with `end_error` when given.
class Pieces final : public vesk::http::ByteStream {
 public:
  // `piece` must be above zero: with 0, `next` would hand out empty strings and never reach the
  // end.
  Pieces(std::string data, std::size_t piece, std::optional<platform::ErrorKind> end_error = std::nullopt)
      : data_(std::move(data)), piece_(piece), end_error_(end_error) {}
  asio::awaitable<platform::Result<std::optional<std::string>>> next() override {
    if (pos_ >= data_.size()) {
      // Comes only after all the data is out, so the reader has seen every byte before it meets
      // the error.
      if (end_error_) co_return platform::fail("the stream broke", *end_error_);
      co_return std::optional<std::string>();
    }
    // `substr` cuts the last piece short, and a piece larger than the data delivers it all in one
    // call.
    std::string s = data_.substr(pos_, piece_);
    pos_ += s.size();
    co_return std::optional<std::string>(std::move(s));
  }
  // Bytes handed out so far, whether or not the reader had a use for them.
  std::size_t taken() const { return pos_; }

 private:
  std::string data_;
  std::size_t piece_;
  std::optional<platform::ErrorKind> end_error_;
  std::size_t pos_ = 0;
};

std::string pkt(std::string_view payload) { return PktLine::data(payload).encode(); }

}  // namespace

// Each row runs against its own stream. The `+ 4` in the expected sizes is the flush packet
// "0000"; "PACK" is no valid packet length, so there the section ends right after the commands.
TEST(CommandSection, ReadsUpToItsEndWithinTheCap) {
  const std::string cmd = pkt(std::string(40, '0') + " " + std::string(40, 'a') + " refs/heads/main\0report-status");
  // Past 300000 bytes, so it breaks the 100000 cap but fits under 1 << 20 (1048576).
  std::string many;
  while (many.size() < 300000) many += pkt(std::string(40, '0') + " " + std::string(40, 'b') + " refs/heads/x");
  const std::string pack = "PACK" + std::string(200000, 'p');
  struct Case {
    const char* name;
    std::string body;
    std::size_t piece;
    // Not a strict bound on the result: with `many.size()` here and a single piece 4 bytes longer,
    // the read still succeeds because the flush is in it.
    std::size_t max;
    std::optional<platform::ErrorKind> end_error;
    // Some: the head read, which starts with this many bytes of the body
    // and stops short of the whole body when `pack_left`.
    std::optional<std::size_t> section;
    bool pack_left = false;
    // Compared only when `section` is empty, that is, when the read must fail.
    platform::ErrorKind kind = platform::ErrorKind::Other;
  } cases[] = {
      {"the probe", "0000", 4096, 1 << 20, {}, 4},
      {"commands then a pack", cmd + "0000" + pack, 4096, 1 << 20, {}, cmd.size() + 4, true},
      {"many commands in small pieces", many + "0000" + pack, 7, 1 << 20, {}, many.size() + 4, true},
      {"a bad packet ends the section", cmd + "PACK" + pack, 4096, 1 << 20, {}, cmd.size(), true},
      {"no flush, under the cap: all of it", many, 4096, 1 << 20, {}, many.size()},
      {"no flush, over the cap", many, 4096, 100000, {}, std::nullopt, false, vesk::http::kBodyTooLarge},
      {"a flush just past the cap still ends it", many + "0000", 1 << 20, many.size(), {}, many.size() + 4},
      {"the stream breaks", many, 4096, 1 << 20, platform::ErrorKind::Io, std::nullopt, false,
       platform::ErrorKind::Io},
      {"the stream does not decode", cmd.substr(0, 10), 4096, 1 << 20, platform::ErrorKind::InvalidInput,
       std::nullopt, false, platform::ErrorKind::InvalidInput},
  };
  for (const auto& c : cases) {
    Pieces body(c.body, c.piece, c.end_error);
    platform::async::Runtime rt(1);
    auto head = rt.block_on(gh::read_command_section(body, c.max));
    if (!c.section) {
      ASSERT_FALSE(head.has_value()) << c.name;
      EXPECT_EQ(head.error().kind(), c.kind) << c.name << ": " << head.error().display();
      continue;
    }
    ASSERT_TRUE(head.has_value()) << c.name << ": " << head.error().display();
    // At least, not exactly: a 4096-byte piece that holds the flush also brings the first bytes of
    // the pack.
    EXPECT_GE(head->size(), *c.section) << c.name;
    // Those extra bytes must stay in the head unchanged, as the stream will not hand them out
    // again.
    EXPECT_TRUE(std::string_view(c.body).starts_with(*head)) << c.name;
    // With 4096-byte pieces the commands fit in the first one, leaving nearly all of the
    // 200004-byte pack untaken.
    if (c.pack_left) EXPECT_LT(body.taken(), c.body.size()) << c.name;
  }
}
