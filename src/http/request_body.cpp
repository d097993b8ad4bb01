#include "src/http/request_body.hpp"

#include "platform/base/log.hpp"
#include "src/http/headers.hpp"

namespace vesk::http {

namespace {

constexpr const char* kTarget = "vesk_quorl::git";

// A held body handed out in pieces, without a copy of the whole.
class PiecesOf final : public ByteStream {
 public:
  explicit PiecesOf(std::string_view data) : data_(data) {}
  asio::awaitable<platform::Result<std::optional<std::string>>> next() override {
    if (data_.empty()) co_return std::optional<std::string>();
    std::string piece(data_.substr(0, kPiece));
    data_.remove_prefix(piece.size());
    co_return std::optional<std::string>(std::move(piece));
  }

 private:
  static constexpr std::size_t kPiece = 64 * 1024;
  std::string_view data_;
};

}  // namespace

boost::asio::awaitable<WholeBody> read_whole_body(ByteStream* body, bool gzip, std::size_t limit) {
  WholeBody out;
  if (!body) co_return out;
  auto raw = co_await read_all(*body, limit);
  if (!raw) {
    if (raw.error().kind() == kBodyTooLarge) {
      out.outcome = WholeBody::Outcome::TooLarge;
      out.reason = raw.error().display();
    }
    // Otherwise the connection failed: an empty body, git says what is missing.
    co_return out;
  }
  out.received = raw->size();
  if (!gzip) {
    out.bytes = std::move(*raw);
    co_return out;
  }
  GunzipLimits limits;
  limits.max_decoded = limit;
  // Decoded from the copy held as received, so that a body that is not
  // valid gzip can still be passed on as it came.
  auto decoder = gunzip_stream(std::make_unique<PiecesOf>(*raw), limits);
  auto decoded = co_await read_all(*decoder, limit);
  if (decoded) {
    out.bytes = std::move(*decoded);
  } else if (decoded.error().kind() == kBodyTooLarge) {
    out.outcome = WholeBody::Outcome::TooLarge;
    out.reason = decoded.error().display();
  } else {
    out.gzip_error = decoded.error().display();
    out.bytes = std::move(*raw);
  }
  co_return out;
}

boost::asio::awaitable<platform::Result<std::string>> read_request_body(ByteStream* body,
                                                                        const std::optional<std::string>& encoding,
                                                                        UndecodableGzip undecodable) {
  const bool gzip = encoding == "gzip";
  auto whole = co_await read_whole_body(body, gzip);
  if (whole.outcome == WholeBody::Outcome::TooLarge) co_return platform::fail(whole.reason, kBodyTooLarge);
  if (whole.gzip_error) {
    if (undecodable == UndecodableGzip::Refuse)
      co_return platform::fail(*whole.gzip_error, platform::ErrorKind::InvalidInput);
    VESK_LOG_WARN(kTarget, "Failed to decompress gzip body: " + *whole.gzip_error);
  } else if (gzip) {
    VESK_LOG_DEBUG(kTarget, "Decompressed gzip body: " + std::to_string(whole.received) + " -> " +
                                std::to_string(whole.bytes.size()) + " bytes");
  }
  co_return std::move(whole.bytes);
}

std::unique_ptr<ByteStream> streamed_body(std::unique_ptr<ByteStream> body, bool gzip) {
  if (!gzip || !body) return body;
  return gunzip_stream(std::move(body));
}

Response too_large_response(std::string_view reason) {
  Response r;
  r.status = bhttp::status::payload_too_large;
  add_cors_headers(r.headers);
  r.headers.set(bhttp::field::content_type, "text/plain; charset=utf-8");
  r.body = "Request body too large: " + std::string(reason) + "\n";
  return r;
}

}  // namespace vesk::http
