#include "src/http/body.hpp"

#include <zlib.h>

#include <algorithm>

#include "src/http/headers.hpp"

namespace vesk::http {
namespace {

class StringStream final : public ByteStream {
 public:
  explicit StringStream(std::string data) : data_(std::move(data)) {}
  asio::awaitable<platform::Result<std::optional<std::string>>> next() override {
    if (done_ || data_.empty()) co_return std::optional<std::string>();
    done_ = true;
    co_return std::optional<std::string>(std::move(data_));
  }

 private:
  std::string data_;
  bool done_ = false;
};

class GunzipStream final : public ByteStream {
 public:
  GunzipStream(std::unique_ptr<ByteStream> in, GunzipLimits limits) : in_(std::move(in)), limits_(limits) {
    z_.zalloc = Z_NULL;
    z_.zfree = Z_NULL;
    z_.opaque = Z_NULL;
    ok_ = inflateInit2(&z_, 16 + MAX_WBITS) == Z_OK;
  }
  ~GunzipStream() override {
    if (ok_) inflateEnd(&z_);
  }

  asio::awaitable<platform::Result<std::optional<std::string>>> next() override {
    if (!ok_) co_return platform::fail("could not start gzip decoding", platform::ErrorKind::Other);
    if (failed_) co_return platform::fail(*failed_);
    auto r = co_await step();
    if (!r) failed_ = r.error();
    co_return r;
  }

  asio::awaitable<platform::Result<void>> discard() override { co_return co_await in_->discard(); }
  bool peer_gone() const override { return in_->peer_gone(); }

 private:
  // Takes the next compressed chunk; false at the end of the input.
  asio::awaitable<platform::Result<bool>> refill() {
    auto chunk = co_await in_->next();
    if (!chunk) co_return std::unexpected(chunk.error());
    if (!*chunk) co_return false;
    input_ = std::move(**chunk);
    z_.next_in = reinterpret_cast<Bytef*>(input_.data());
    z_.avail_in = static_cast<uInt>(input_.size());
    co_return true;
  }

  platform::Result<void> check_limits() const {
    if (decoded_ > limits_.max_decoded)
      return platform::fail("gzip body decodes to more than " + std::to_string(limits_.max_decoded) + " bytes",
                            kBodyTooLarge);
    if (limits_.max_ratio > 0 && decoded_ > limits_.ratio_floor &&
        decoded_ / std::max<std::uint64_t>(consumed_, 1) > limits_.max_ratio)
      return platform::fail("gzip body expands more than " + std::to_string(limits_.max_ratio) + " times",
                            kBodyTooLarge);
    return {};
  }

  asio::awaitable<platform::Result<std::optional<std::string>>> step() {
    for (;;) {
      if (finished_) co_return std::optional<std::string>();
      if (z_.avail_in == 0) {
        auto more = co_await refill();
        if (!more) co_return std::unexpected(more.error());
        if (!*more) co_return platform::fail("gzip body ended before its end", platform::ErrorKind::InvalidInput);
      }
      std::string out(kOutChunk, '\0');
      z_.next_out = reinterpret_cast<Bytef*>(out.data());
      z_.avail_out = static_cast<uInt>(out.size());
      const uInt in_before = z_.avail_in;
      int rc = inflate(&z_, Z_NO_FLUSH);
      consumed_ += in_before - z_.avail_in;
      decoded_ += out.size() - z_.avail_out;
      if (rc == Z_STREAM_END) {
        // Concatenated gzip members are one body, as gzip(1) reads them.
        if (z_.avail_in > 0) {
          inflateReset(&z_);
        } else {
          auto more = co_await refill();
          if (!more) co_return std::unexpected(more.error());
          if (*more) inflateReset(&z_);
          else finished_ = true;
        }
      } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
        co_return platform::fail(std::string("invalid gzip body: ") + (z_.msg ? z_.msg : "corrupt data"),
                                 platform::ErrorKind::InvalidInput);
      }
      if (auto within = check_limits(); !within) co_return std::unexpected(within.error());
      out.resize(out.size() - z_.avail_out);
      if (!out.empty()) co_return std::optional<std::string>(std::move(out));
    }
  }

  static constexpr std::size_t kOutChunk = 64 * 1024;
  std::unique_ptr<ByteStream> in_;
  GunzipLimits limits_;
  z_stream z_{};
  bool ok_ = false;
  bool finished_ = false;
  std::optional<platform::Error> failed_;
  std::uint64_t consumed_ = 0;  // compressed bytes taken by inflate
  std::uint64_t decoded_ = 0;   // bytes it produced
  std::string input_;
};

}  // namespace

asio::awaitable<platform::Result<std::optional<std::string>>> ByteStream::next_within(
    std::chrono::steady_clock::duration) {
  co_return co_await next();
}

asio::awaitable<platform::Result<void>> ByteStream::discard() {
  for (;;) {
    auto chunk = co_await next();
    if (!chunk) co_return std::unexpected(chunk.error());
    if (!*chunk) co_return platform::Result<void>{};
  }
}

std::unique_ptr<ByteStream> gunzip_stream(std::unique_ptr<ByteStream> compressed, GunzipLimits limits) {
  return std::make_unique<GunzipStream>(std::move(compressed), limits);
}

std::unique_ptr<ByteStream> string_stream(std::string data) {
  return std::make_unique<StringStream>(std::move(data));
}

asio::awaitable<platform::Result<std::string>> read_all(ByteStream& stream, std::size_t limit) {
  std::string out;
  for (;;) {
    auto chunk = co_await stream.next();
    if (!chunk) co_return std::unexpected(chunk.error());
    if (!*chunk) co_return out;
    if (out.size() + (*chunk)->size() > limit)
      co_return platform::fail("body is larger than " + std::to_string(limit) + " bytes", kBodyTooLarge);
    out += **chunk;
  }
}

Response common_response(bhttp::status status) {
  Response r;
  r.status = status;
  add_common_headers(r.headers);
  return r;
}

Response text_response(bhttp::status status, std::string content_type, std::string body) {
  Response r = common_response(status);
  r.headers.set(bhttp::field::content_type, content_type);
  r.body = std::move(body);
  return r;
}

}  // namespace vesk::http
