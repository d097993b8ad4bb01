#pragma once
// Clients of our git route in tests: stock git with a clean configuration,
// and single raw HTTP/1.1 requests.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/process/run.hpp"

namespace vesk::testing {

// A git client run: exit success and both outputs.
struct GitClientRun {
  bool ok = false;
  std::string out, err;
};

// Runs `git -c protocol.version=<version> args...` in dir, ignoring the
// system and user configuration and never prompting.
inline GitClientRun git_client(const std::filesystem::path& dir, std::vector<std::string> args,
                               const std::string& version) {
  std::vector<std::string> full{"-c", "protocol.version=" + version};
  full.insert(full.end(), args.begin(), args.end());
  platform::process::Command cmd("git", std::move(full));
  cmd.cwd = dir;
  cmd.env("GIT_TERMINAL_PROMPT", "0").env("GIT_CONFIG_NOSYSTEM", "1").env("HOME", dir.string());
  auto r = platform::process::run_capture(cmd);
  if (!r) return {false, "", r.error().display()};
  return {r->status.success(), r->stdout_data, r->stderr_data};
}

namespace detail {

inline boost::beast::tcp_stream local_stream(boost::asio::io_context& io, unsigned short port) {
  boost::beast::tcp_stream stream(io);
  stream.connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
  return stream;
}

}  // namespace detail

// One request to 127.0.0.1:port with Host relay.test, on its own connection;
// the whole response, however large (headers only for HEAD).
inline boost::beast::http::response<boost::beast::http::string_body> http_request(
    unsigned short port, boost::beast::http::verb method, const std::string& target, std::string body = {},
    const std::vector<std::pair<std::string, std::string>>& headers = {}) {
  namespace asio = boost::asio;
  namespace beast = boost::beast;
  namespace bhttp = beast::http;
  asio::io_context cio;
  auto stream = detail::local_stream(cio, port);
  bhttp::request<bhttp::string_body> req(method, target, 11);
  req.set(bhttp::field::host, "relay.test");
  for (const auto& [k, v] : headers) req.set(k, v);
  req.body() = std::move(body);
  req.prepare_payload();
  bhttp::write(stream, req);
  beast::flat_buffer buf;
  bhttp::response_parser<bhttp::string_body> parser;
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  if (method == bhttp::verb::head) parser.skip(true);
  beast::error_code ec;
  bhttp::read(stream, buf, parser, ec);
  return parser.release();
}

// A request body written piece by piece: the next piece, nothing at the end.
using BodyPieces = std::function<std::optional<std::string>()>;

// `pieces` in turn, `times` times over, and their total length.
inline std::pair<BodyPieces, std::size_t> repeated_pieces(std::vector<std::string> pieces, std::size_t times) {
  std::size_t length = 0;
  for (const auto& p : pieces) length += p.size() * times;
  auto at = std::make_shared<std::size_t>(0);
  BodyPieces next = [pieces = std::move(pieces), times, at]() -> std::optional<std::string> {
    if (*at >= pieces.size() * times) return std::nullopt;
    return pieces[(*at)++ % pieces.size()];
  };
  return {std::move(next), length};
}

namespace detail {

inline boost::asio::awaitable<void> post_pieces(boost::beast::tcp_stream& stream, std::string head,
                                                const BodyPieces& body,
                                                boost::beast::http::response_parser<boost::beast::http::string_body>& parser) {
  namespace asio = boost::asio;
  constexpr auto kTimeout = std::chrono::seconds(120);
  stream.expires_after(kTimeout);
  auto [ec, n] = co_await asio::async_write(stream, asio::buffer(head), asio::as_tuple(asio::use_awaitable));
  for (std::optional<std::string> piece; !ec && (piece = body());) {
    stream.expires_after(kTimeout);
    std::tie(ec, n) = co_await asio::async_write(stream, asio::buffer(*piece), asio::as_tuple(asio::use_awaitable));
  }
  // An answer may come before the whole body was taken: read it either way.
  boost::beast::flat_buffer buf;
  stream.expires_after(kTimeout);
  (void)co_await boost::beast::http::async_read(stream, buf, parser, asio::as_tuple(asio::use_awaitable));
}

}  // namespace detail

// One POST to 127.0.0.1:port with Host relay.test and a body of `length`
// bytes written as `body` hands it out, so that a body far larger than the
// client's memory can be sent; then the whole answer. A step that takes
// more than two minutes ends the exchange, leaving the answer partial.
inline boost::beast::http::response<boost::beast::http::string_body> http_post_pieces(
    unsigned short port, const std::string& target, std::size_t length, const BodyPieces& body,
    const std::vector<std::pair<std::string, std::string>>& headers = {}) {
  namespace asio = boost::asio;
  asio::io_context cio;
  auto stream = detail::local_stream(cio, port);
  std::string head = "POST " + target + " HTTP/1.1\r\nHost: relay.test\r\nContent-Length: " + std::to_string(length) +
                     "\r\n";
  for (const auto& [k, v] : headers) head += k + ": " + v + "\r\n";
  head += "\r\n";
  boost::beast::http::response_parser<boost::beast::http::string_body> parser;
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  asio::co_spawn(cio, detail::post_pieces(stream, std::move(head), body, parser), asio::detached);
  cio.run();
  return parser.release();
}

}  // namespace vesk::testing
