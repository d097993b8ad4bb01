#pragma once
// Request and response bodies of the front door. Bodies are streams, so that
// a git push of any size passes through without being held in memory.
#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/status.hpp>

#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include "platform/base/error.hpp"
#include "src/http/body_limits.hpp"

namespace vesk::http {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;

// The kind of error a body reports once it goes over one of its limits
// (answered 413): the resource a client may use is exhausted, which is not
// a fault of the body's encoding (InvalidInput) or of the connection (Io).
inline constexpr platform::ErrorKind kBodyTooLarge = platform::ErrorKind::Busy;

// A stream of byte chunks.
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // The next chunk (never empty), or nothing at the end.
  virtual asio::awaitable<platform::Result<std::optional<std::string>>> next() = 0;
  // Reads what is left as cheaply as the stream can and drops it, so that
  // the client has finished sending when it reads an answer that did not
  // need the body. A decoding stream drops its input undecoded.
  virtual asio::awaitable<platform::Result<void>> discard();
  // The next chunk as next() gives it, or an error of kind Timeout once
  // `wait` has passed without one; the stream goes on (a later call gets
  // the chunk). A stream that cannot stop waiting waits as next() does.
  virtual asio::awaitable<platform::Result<std::optional<std::string>>> next_within(
      std::chrono::steady_clock::duration wait);
  // True once the client whose bytes these are is known to have closed its
  // connection (a reset, or the end of what it sends), without reading
  // anything; false for a stream with no client behind it.
  virtual bool peer_gone() const { return false; }
};

struct GunzipLimits {
  // Most decoded bytes; more fails with kBodyTooLarge.
  std::uint64_t max_decoded = std::numeric_limits<std::uint64_t>::max();
  // Most decoded bytes per compressed byte, judged once `ratio_floor`
  // bytes are decoded; more fails with kBodyTooLarge. 0: not judged.
  std::uint64_t max_ratio = body_limits::kMaxGzipRatio;
  std::uint64_t ratio_floor = body_limits::kGzipRatioFloor;
};

// Decompresses a gzip stream chunk by chunk, never holding more than one
// input chunk and one output chunk; concatenated members are one body. A
// corrupt or truncated stream fails with InvalidInput, one over `limits`
// with kBodyTooLarge, and a failed stream keeps failing.
std::unique_ptr<ByteStream> gunzip_stream(std::unique_ptr<ByteStream> compressed, GunzipLimits limits = {});

// A stream over a string, for small bodies and tests.
std::unique_ptr<ByteStream> string_stream(std::string data);

// Reads a whole stream, failing with kBodyTooLarge once it exceeds `limit`
// bytes (the rest stays unread).
asio::awaitable<platform::Result<std::string>> read_all(ByteStream& stream, std::size_t limit);

struct Response {
  bhttp::status status = bhttp::status::ok;
  bhttp::fields headers;
  std::string body;
  // When set, the body is this stream (sent chunked) and `body` is unused.
  // An error from the stream breaks the response and ends the connection.
  std::shared_ptr<ByteStream> stream;
};

// A response carrying the five common headers.
Response common_response(bhttp::status status);
Response text_response(bhttp::status status, std::string content_type, std::string body);

}  // namespace vesk::http
