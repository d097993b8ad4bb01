#include <boost/asio/co_spawn.hpp>
#include <gtest/gtest.h>
#include <zlib.h>

#include "platform/async/runtime.hpp"
#include "src/http/body.hpp"
#include "tests/support/gzip.hpp"

using namespace vesk::http;

namespace {

std::string gzip(const std::string& data) { return test_support::gzip(data, 6); }

// Hands its data out in small pieces, as a socket would.
class Trickle final : public ByteStream {
 public:
  Trickle(std::string data, std::size_t piece) : data_(std::move(data)), piece_(piece) {}
  asio::awaitable<platform::Result<std::optional<std::string>>> next() override {
    if (pos_ >= data_.size()) co_return std::optional<std::string>();
    std::string s = data_.substr(pos_, piece_);
    pos_ += s.size();
    co_return std::optional<std::string>(std::move(s));
  }

 private:
  std::string data_;
  std::size_t piece_;
  std::size_t pos_ = 0;
};

platform::Result<std::string> gunzip_all(std::string compressed, std::size_t piece, std::size_t limit = 1 << 30) {
  platform::async::Runtime rt(1);
  return rt.block_on([&]() -> asio::awaitable<platform::Result<std::string>> {
    auto s = gunzip_stream(std::make_unique<Trickle>(std::move(compressed), piece));
    co_return co_await read_all(*s, limit);
  }());
}

}  // namespace

TEST(Gunzip, StreamsLargeAndSplitInput) {
  std::string data;
  for (int i = 0; i < 200000; ++i) data += std::to_string(i * 7919 % 1000) + ",";
  auto z = gzip(data);
  for (std::size_t piece : {std::size_t(1) << 20, std::size_t(7), std::size_t(4096)}) {
    auto out = gunzip_all(z, piece);
    ASSERT_TRUE(out.has_value()) << out.error().display();
    EXPECT_EQ(*out, data) << piece;
  }
  // Two gzip members in a row are one body.
  auto twice = gunzip_all(gzip("abc") + gzip("def"), 5);
  ASSERT_TRUE(twice.has_value());
  EXPECT_EQ(*twice, "abcdef");
}

TEST(Gunzip, CorruptOrTruncatedInputIsAnError) {
  auto z = gzip(std::string(10000, 'q'));
  auto truncated = gunzip_all(z.substr(0, z.size() / 2), 100);
  EXPECT_FALSE(truncated.has_value());
  std::string corrupt = z;
  corrupt[12] ^= 0x55;
  corrupt[13] ^= 0x55;
  EXPECT_FALSE(gunzip_all(corrupt, 100).has_value());
  EXPECT_FALSE(gunzip_all("not gzip at all", 100).has_value());
  // read_all keeps its bound on the decompressed size.
  EXPECT_FALSE(gunzip_all(z, 1000, 5000).has_value());
}
