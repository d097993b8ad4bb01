#include "src/git/handlers/streaming.hpp"

#include <boost/asio/redirect_error.hpp>

#include "platform/base/log.hpp"

namespace vesk::git::handlers {

namespace bhttp = boost::beast::http;
namespace asio = boost::asio;

namespace {

class ChannelBody final : public http::ByteStream {
 public:
  explicit ChannelBody(FrameReceiver rx) : rx_(std::move(rx)) {}
  asio::awaitable<platform::Result<std::optional<std::string>>> next() override {
    while (true) {
      auto frame = co_await rx_.recv();
      if (!frame) co_return std::optional<std::string>{};
      if (!*frame) co_return std::unexpected(std::move(frame->error()));
      // ByteStream chunks are never empty.
      if (!(*frame)->empty()) co_return std::optional<std::string>(std::move(**frame));
    }
  }

 private:
  FrameReceiver rx_;
};

}  // namespace

http::Response streaming_response(protocol::GitService service, FrameReceiver rx) {
  http::Response r;
  r.status = bhttp::status::ok;
  r.headers.set(bhttp::field::content_type, protocol::result_content_type(service));
  r.headers.set(bhttp::field::cache_control, "no-cache");
  r.stream = std::make_shared<ChannelBody>(std::move(rx));
  return r;
}

asio::awaitable<platform::Result<void>> send_body_bytes(const FrameSender& tx, std::string bytes) {
  co_return co_await tx.send(BodyFrame(std::move(bytes)));
}

asio::awaitable<std::string> read_stderr_to_end(platform::process::Pipe pipe) {
  std::string out;
  std::array<char, 8192> buf;
  while (true) {
    boost::system::error_code ec;
    std::size_t n = co_await pipe.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    out.append(buf.data(), n);
    if (ec == asio::error::eof) break;
    if (ec) {
      VESK_LOG_WARN("vesk_quorl::git", "Failed to read git subprocess stderr: " + ec.message());
      break;
    }
  }
  co_return out;
}

}  // namespace vesk::git::handlers
