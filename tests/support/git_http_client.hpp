#pragma once
// Clients of our git route in tests: stock git with a clean configuration,
// and single raw HTTP/1.1 requests.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <sys/socket.h>
#include <sys/time.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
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

// One request to 127.0.0.1:port with Host relay.test, on its own connection;
// the whole response, however large (headers only for HEAD).
inline boost::beast::http::response<boost::beast::http::string_body> http_request(
    unsigned short port, boost::beast::http::verb method, const std::string& target, std::string body = {},
    const std::vector<std::pair<std::string, std::string>>& headers = {}) {
  namespace asio = boost::asio;
  namespace beast = boost::beast;
  namespace bhttp = beast::http;
  asio::io_context cio;
  beast::tcp_stream stream(cio);
  stream.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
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

// One POST to 127.0.0.1:port with Host relay.test and a body of `length`
// bytes written as `body` hands it out, so that a body far larger than the
// client's memory can be sent; then the whole answer (a failed read leaves
// it partial). Reads and writes give up after a minute.
inline boost::beast::http::response<boost::beast::http::string_body> http_post_pieces(
    unsigned short port, const std::string& target, std::size_t length, const BodyPieces& body,
    const std::vector<std::pair<std::string, std::string>>& headers = {}) {
  namespace asio = boost::asio;
  namespace beast = boost::beast;
  namespace bhttp = beast::http;
  asio::io_context cio;
  asio::ip::tcp::socket s(cio);
  s.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  timeval tv{60, 0};
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  std::string head = "POST " + target + " HTTP/1.1\r\nHost: relay.test\r\nContent-Length: " + std::to_string(length) +
                     "\r\n";
  for (const auto& [k, v] : headers) head += k + ": " + v + "\r\n";
  head += "\r\n";
  beast::error_code ec;
  asio::write(s, asio::buffer(head), ec);
  while (!ec) {
    auto piece = body();
    if (!piece) break;
    asio::write(s, asio::buffer(*piece), ec);
  }
  beast::flat_buffer buf;
  bhttp::response_parser<bhttp::string_body> parser;
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  bhttp::read(s, buf, parser, ec);
  return parser.release();
}

}  // namespace vesk::testing
