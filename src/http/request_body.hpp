#pragma once
// Request bodies of the routes that take them from git clients (the owner
// repositories and the contributor repositories), read within the limits of
// body_limits.hpp:
//   - a body the handler holds whole (a fetch negotiation) is capped as
//     received and again as decoded;
//   - a streamed body (a push) has gzip undone chunk by chunk as git reads
//     it, bounded in how far it may expand, so a pack of any size passes
//     through without being held.
// Over a limit, the reader fails with kBodyTooLarge; the route drops the rest
// (ByteStream::discard) and answers too_large_response.
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "src/http/body.hpp"

namespace vesk::http {

struct WholeBody {
  enum class Outcome { Read, TooLarge };
  Outcome outcome = Outcome::Read;
  // Read: the body, decoded when it came as gzip and decoded, else as
  // received; empty when it could not be read from the connection.
  std::string bytes;
  // Its length as received.
  std::size_t received = 0;
  // A gzip body that did not decode: why (`bytes` is then the body as
  // received, so that git reports the protocol error).
  std::optional<std::string> gzip_error;
  // TooLarge: which limit, for the answer and the log.
  std::string reason;
};

// Reads `body` whole: at most `limit` bytes as received and, when `gzip`,
// at most `limit` decoded within the expansion bound of body_limits.hpp.
// A missing body is an empty one. On TooLarge the rest of the body is
// still to be read or discarded.
boost::asio::awaitable<WholeBody> read_whole_body(ByteStream* body, bool gzip,
                                                  std::size_t limit = body_limits::kMaxWholeBody);

// What a git route does with a gzip body that does not decode.
enum class UndecodableGzip { PassThrough, Refuse };

// A git request's body as read_whole_body reads it, gzip undone when
// `encoding` (lower case) is "gzip"; a body that cannot be read counts as
// empty. Over the limit: an error of kind kBodyTooLarge, the rest of the
// body unread. An undecodable gzip body is passed on as received (logged),
// or is the decoder's error (InvalidInput).
boost::asio::awaitable<platform::Result<std::string>> read_request_body(ByteStream* body,
                                                                        const std::optional<std::string>& encoding,
                                                                        UndecodableGzip undecodable);

// The body as git is to read it: gzip undone as it arrives when `gzip`
// (no cap on the total, which a push of any size needs, but the expansion
// bound of body_limits.hpp), else the body itself.
std::unique_ptr<ByteStream> streamed_body(std::unique_ptr<ByteStream> body, bool gzip);

// 413 with the CORS headers and "Request body too large: <reason>" as
// plain text.
Response too_large_response(std::string_view reason);

}  // namespace vesk::http
