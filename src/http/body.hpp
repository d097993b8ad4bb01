#pragma once
// Request and response bodies of the front door. Bodies are streams, so that
// a git push of any size passes through without being held in memory.
#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/status.hpp>

#include <memory>
#include <optional>
#include <string>

#include "platform/base/error.hpp"

namespace vesk::http {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;

// A stream of byte chunks.
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // The next chunk (never empty), or nothing at the end.
  virtual asio::awaitable<platform::Result<std::optional<std::string>>> next() = 0;
};

// Decompresses a gzip stream chunk by chunk; a corrupt or truncated stream
// is an error.
std::unique_ptr<ByteStream> gunzip_stream(std::unique_ptr<ByteStream> compressed);

// A stream over a string, for small bodies and tests.
std::unique_ptr<ByteStream> string_stream(std::string data);

// Reads a whole stream, failing once it exceeds `limit` bytes.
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
