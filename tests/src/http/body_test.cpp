/*
 * Checks the decoding of gzip request bodies and the limits that keep a small body from expanding
 * without bound. Trickle plays the network side by handing out compressed bytes in pieces,
 * gunzip_stream decodes them as they are pulled, and read_all or read_whole_body gathers the
 * result under a size limit of its own. The tables pair each input with either its exact output or
 * the kind of failure, because a body that is too large is answered differently from a damaged
 * one.
 */
#include <boost/asio/co_spawn.hpp>
#include <gtest/gtest.h>
#include <zlib.h>

#include "platform/async/runtime.hpp"
#include "src/http/body.hpp"
#include "src/http/request_body.hpp"
#include "tests/support/gzip.hpp"

using namespace vesk::http;

namespace {

std::string gzip(const std::string& data) { return test_support::gzip(data, 6); }

// Hands its data out in small pieces, as a socket would, and counts what
// was taken from it.
class Trickle final : public ByteStream {
 public:
  // The piece size must not be 0, or next would hand out empty strings without ever reaching the
  // end. The counter is optional and has to outlive the stream.
  Trickle(std::string data, std::size_t piece, std::size_t* taken = nullptr)
      : data_(std::move(data)), piece_(piece), taken_(taken) {}
  // An empty optional marks the end. Ten bytes in pieces of 4 come out as 4, 4 and 2, then
  // nothing.
  asio::awaitable<platform::Result<std::optional<std::string>>> next() override {
    if (pos_ >= data_.size()) co_return std::optional<std::string>();
    std::string s = data_.substr(pos_, piece_);
    pos_ += s.size();
    if (taken_) *taken_ = pos_;
    co_return std::optional<std::string>(std::move(s));
  }

 private:
  std::string data_;
  std::size_t piece_;
  std::size_t* taken_;
  std::size_t pos_ = 0;
};

// Runs one task to its end on a single-threaded runtime of its own, so nothing carries over
// between calls.
template <class T>
T block_on(asio::awaitable<T> task) {
  platform::async::Runtime rt(1);
  return rt.block_on(std::move(task));
}

// The default read limit of 1 GiB lies far above the test data, which leaves refusals to the
// GunzipLimits unless a test passes a smaller one.
platform::Result<std::string> gunzip_all(std::string compressed, std::size_t piece, GunzipLimits limits = {},
                                         std::size_t read_limit = 1 << 30) {
  return block_on([&]() -> asio::awaitable<platform::Result<std::string>> {
    auto s = gunzip_stream(std::make_unique<Trickle>(std::move(compressed), piece), limits);
    co_return co_await read_all(*s, read_limit);
  }());
}

std::string text_body() {
  std::string data;
  // The product stays within an int: 199999 * 7919 is 1,583,792,081. Each remainder from 0 to 999
  // turns up 200 times, which makes 778,000 bytes with the commas.
  for (int i = 0; i < 200000; ++i) data += std::to_string(i * 7919 % 1000) + ",";
  return data;
}

GunzipLimits capped(std::uint64_t max_decoded) {
  GunzipLimits l;
  l.max_decoded = max_decoded;
  return l;
}

}  // namespace

TEST(Gunzip, StreamsLargeAndSplitInput) {
  const std::string data = text_body();
  auto z = gzip(data);
  // The largest piece holds the whole compressed input at once, while pieces of 7 bytes split even
  // the 10-byte gzip header.
  for (std::size_t piece : {std::size_t(1) << 20, std::size_t(7), std::size_t(4096)}) {
    auto out = gunzip_all(z, piece);
    ASSERT_TRUE(out.has_value()) << out.error().display();
    EXPECT_EQ(*out, data) << piece;
  }
}

// What each kind of input decodes to under the limits, and with which kind
// of error: a caller answers 413 for kBodyTooLarge only.
TEST(Gunzip, LimitsAndDamageTable) {
  const std::string text = text_body();  // about 780 KB; gzip takes it about 3.5 times
  const std::string zeros(8 << 20, '\0');  // gzip takes it about 1000 times
  const std::string z_text = gzip(text);
  const std::string z_zeros = gzip(zeros);
  std::string corrupt = gzip(std::string(10000, 'q'));
  // A gzip header without optional fields takes 10 bytes, so these two lie in the compressed data
  // behind it.
  corrupt[12] ^= 0x55;
  corrupt[13] ^= 0x55;
  GunzipLimits unjudged;
  // A max_ratio of 0 switches the ratio check off, so the same zeros that are refused by default
  // decode in full.
  unjudged.max_ratio = 0;
  GunzipLimits tight_ratio;
  tight_ratio.max_ratio = 2;
  tight_ratio.ratio_floor = 1000;
  // The gzip trailer is 8 bytes, checksum then length. Cutting 4 of them leaves the data decodable
  // but the stream unfinished, which still has to be an error.
  struct Case {
    const char* name;
    std::string input;
    GunzipLimits limits;
    std::optional<std::string> decoded;  // nothing: an error of `kind`
    platform::ErrorKind kind = platform::ErrorKind::Other;
  } cases[] = {
      {"valid, many chunks", z_text, {}, text},
      {"two members are one body", gzip("abc") + gzip("def"), {}, std::string("abcdef")},
      {"a tiny bomb under the ratio floor", gzip(std::string(4, '\0')), {}, std::string(4, '\0')},
      {"truncated", z_text.substr(0, z_text.size() / 2), {}, std::nullopt, platform::ErrorKind::InvalidInput},
      {"cut before the trailer", z_text.substr(0, z_text.size() - 4), {}, std::nullopt,
       platform::ErrorKind::InvalidInput},
      {"corrupt", corrupt, {}, std::nullopt, platform::ErrorKind::InvalidInput},
      {"not gzip", "not gzip at all", {}, std::nullopt, platform::ErrorKind::InvalidInput},
      {"empty", "", {}, std::nullopt, platform::ErrorKind::InvalidInput},
      {"ratio exceeded", z_zeros, {}, std::nullopt, kBodyTooLarge},
      {"ratio unjudged", z_zeros, unjudged, zeros},
      {"ratio exceeded by text under a tight bound", z_text, tight_ratio, std::nullopt, kBodyTooLarge},
      {"cap exceeded", z_text, capped(text.size() - 1), std::nullopt, kBodyTooLarge},
      {"cap met exactly", z_text, capped(text.size()), text},
  };
  for (const auto& c : cases) {
    for (std::size_t piece : {std::size_t(100), std::size_t(64 << 10)}) {
      auto out = gunzip_all(c.input, piece, c.limits);
      if (c.decoded) {
        ASSERT_TRUE(out.has_value()) << c.name << ": " << out.error().display();
        // Compared inside EXPECT_TRUE so that a failure does not print megabytes of data.
        EXPECT_TRUE(*out == *c.decoded) << c.name;
      } else {
        ASSERT_FALSE(out.has_value()) << c.name;
        EXPECT_EQ(out.error().kind(), c.kind) << c.name << ": " << out.error().display();
      }
    }
  }
  // read_all keeps its own bound on the decompressed size.
  auto bounded = gunzip_all(z_text, 1000, {}, 5000);
  ASSERT_FALSE(bounded.has_value());
  EXPECT_EQ(bounded.error().kind(), kBodyTooLarge);
}

// A refused gzip stream is dropped as received, never decoded further: a
// bomb costs what it weighs, not what it expands to.
TEST(Gunzip, DiscardDropsTheCompressedInputUndecoded) {
  const std::string z = gzip(std::string(64 << 20, '\0'));
  std::size_t taken = 0;
  auto r = block_on([&]() -> asio::awaitable<platform::Result<std::size_t>> {
    auto s = gunzip_stream(std::make_unique<Trickle>(z, 1000, &taken));
    // The read limit of 1 TiB is out of reach, so the refusal must come from the stream's own
    // default limits.
    auto all = co_await read_all(*s, std::size_t(1) << 40);
    if (all) co_return platform::fail("a bomb decoded whole");
    if (all.error().kind() != kBodyTooLarge) co_return std::unexpected(all.error());
    // Noted before the next two calls, since discard moves the counter on to the end of the input.
    const std::size_t at_refusal = taken;
    // A refusal is final: asking again must give an error, not more data.
    auto again = co_await s->next();
    if (again) co_return platform::fail("a refused stream went on");
    auto dropped = co_await s->discard();
    if (!dropped) co_return std::unexpected(dropped.error());
    co_return at_refusal;
  }());
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_LT(*r, z.size() / 4);  // refused early
  EXPECT_EQ(taken, z.size());   // and the rest was read through
}

TEST(RequestBody, WholeBodiesWithinTheirLimits) {
  const std::string text = text_body();
  // For gzip input the limit applies to the decoded size, and a body of exactly the limit is
  // accepted. Bytes that turn out not to be gzip come back unchanged as Read, with gzip_error set
  // to tell them from a decoded body.
  struct Case {
    const char* name;
    std::string input;
    bool gzip;
    std::size_t limit;
    WholeBody::Outcome outcome;
    std::string bytes;
    bool gzip_error = false;
  } cases[] = {
      {"raw", text, false, text.size(), WholeBody::Outcome::Read, text},
      {"raw over the limit", text, false, text.size() - 1, WholeBody::Outcome::TooLarge, ""},
      {"gzip", gzip(text), true, text.size(), WholeBody::Outcome::Read, text},
      {"gzip decoding over the limit", gzip(text), true, text.size() - 1, WholeBody::Outcome::TooLarge, ""},
      {"gzip bomb", gzip(std::string(8 << 20, '\0')), true, 32 << 20, WholeBody::Outcome::TooLarge, ""},
      // git reports the protocol error of a body that is not gzip after all.
      {"corrupt gzip passed on as received", "\x1f\x8b garbage", true, 1000, WholeBody::Outcome::Read,
       "\x1f\x8b garbage", true},
  };
  for (const auto& c : cases) {
    auto whole = block_on([&]() -> asio::awaitable<WholeBody> {
      // The body is passed by pointer, so it lives in this coroutine's frame until the read has
      // finished.
      Trickle body(c.input, 4096);
      co_return co_await read_whole_body(&body, c.gzip, c.limit);
    }());
    EXPECT_EQ(whole.outcome, c.outcome) << c.name << " " << whole.reason;
    EXPECT_TRUE(whole.bytes == c.bytes) << c.name;
    EXPECT_EQ(whole.gzip_error.has_value(), c.gzip_error) << c.name;
    if (c.outcome == WholeBody::Outcome::TooLarge) EXPECT_FALSE(whole.reason.empty()) << c.name;
  }
  auto answer = too_large_response("body is larger than 5 bytes");
  EXPECT_EQ(answer.status, bhttp::status::payload_too_large);
  EXPECT_EQ(answer.body, "Request body too large: body is larger than 5 bytes\n");
}
