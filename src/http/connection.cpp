// One HTTP/1.1 connection: reads requests one after another, routes each,
// streams request and response bodies, and hands WebSocket upgrades over to
// the relay session.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <poll.h>

#include <cerrno>

#include "platform/base/log.hpp"
#include "src/http/endpoint_text.hpp"
#include "src/http/headers.hpp"
#include "src/http/server.hpp"
#include "src/http/time_limits.hpp"
#include "src/http/websocket_route.hpp"
#include "src/util/client_text.hpp"

namespace vesk::http {

namespace beast = boost::beast;
using asio::as_tuple;
using asio::use_awaitable;
using asio::ip::tcp;
using platform::log::field;

namespace {

constexpr std::string_view kTarget = "vesk_quorl::http";
constexpr std::size_t kChunk = 64 * 1024;
// The first read of a kept-alive connection's next request.
constexpr std::size_t kIdleRead = 4096;

using Parser = bhttp::request_parser<bhttp::buffer_body>;

// How often a connection whose response waits for its next bytes looks
// whether its client is still there.
constexpr std::chrono::milliseconds kPeerWatch{250};

// Whether the peer of the connected socket `fd` has closed its side (its
// end, or a reset), seen without reading anything. An HTTP client does not
// half-close a connection it still waits on, so this is a client that went
// (as a reverse proxy takes it too).
bool peer_closed(int fd) {
  pollfd p{fd, POLLRDHUP, 0};
  int n = 0;
  while ((n = ::poll(&p, 1, 0)) < 0 && errno == EINTR) {
  }
  return n > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// The body of the request being served, read from the connection as the
// handler asks for it.
class ParserBody final : public ByteStream {
 public:
  ParserBody(beast::tcp_stream& stream, beast::flat_buffer& buffer, Parser& parser, bool expects_continue,
             const std::string& peer)
      : stream_(stream), buffer_(buffer), parser_(parser), expects_continue_(expects_continue), peer_(peer) {}

  asio::awaitable<platform::Result<std::optional<std::string>>> next() override {
    while (!parser_.is_done()) {
      // Each read, not the whole body, is bounded: a push of any size takes
      // as long as it takes while bytes keep coming. The bound ends with the
      // read, so that it never reaches the response.
      stream_.expires_after(time_limits::body_idle());
      if (expects_continue_) {
        expects_continue_ = false;
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        auto [wec, wn] = co_await asio::async_write(stream_, asio::buffer(kContinue.data(), kContinue.size()),
                                                    as_tuple(use_awaitable));
        (void)wn;
        if (wec) {
          stream_.expires_never();
          co_return platform::fail("could not send 100 Continue: " + wec.message(), platform::ErrorKind::Io);
        }
      }
      std::string chunk(kChunk, '\0');
      parser_.get().body().data = chunk.data();
      parser_.get().body().size = chunk.size();
      auto [ec, n] = co_await bhttp::async_read_some(stream_, buffer_, parser_, as_tuple(use_awaitable));
      (void)n;
      stream_.expires_never();
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec == beast::error::timeout) {
        failed_ = true;
        const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(time_limits::body_idle());
        VESK_LOG_DEBUG(kTarget, "HTTP request body stalled; connection closed", field("peer", peer_),
                       field("idle_ms", waited.count()));
        co_return platform::fail("request body stalled: no byte for " + std::to_string(waited.count()) + " ms",
                                 platform::ErrorKind::Io);
      }
      if (ec) {
        failed_ = true;
        co_return platform::fail("request body could not be read: " + ec.message(), platform::ErrorKind::Io);
      }
      chunk.resize(chunk.size() - parser_.get().body().size);
      if (!chunk.empty()) co_return std::optional<std::string>(std::move(chunk));
    }
    co_return std::optional<std::string>();
  }

  asio::awaitable<platform::Result<void>> discard() override {
    // A client waiting for 100 Continue has sent nothing of its body: asking
    // for it only to drop it would waste its upload. The connection closes
    // after the answer instead.
    if (expects_continue_) co_return platform::Result<void>{};
    co_return co_await ByteStream::discard();
  }

  bool peer_gone() const override { return peer_closed(stream_.socket().native_handle()); }

  bool complete() const { return parser_.is_done() && !failed_; }

 private:
  beast::tcp_stream& stream_;
  beast::flat_buffer& buffer_;
  Parser& parser_;
  bool expects_continue_;
  const std::string& peer_;  // for the log
  bool failed_ = false;
};

// A body handle the handler owns; the connection keeps the real reader, so
// it can tell afterwards whether the body was read to its end.
class BorrowedBody final : public ByteStream {
 public:
  explicit BorrowedBody(ParserBody& body) : body_(body) {}
  asio::awaitable<platform::Result<std::optional<std::string>>> next() override { co_return co_await body_.next(); }
  asio::awaitable<platform::Result<void>> discard() override { co_return co_await body_.discard(); }
  bool peer_gone() const override { return body_.peer_gone(); }

 private:
  ParserBody& body_;
};

template <class Res>
void copy_headers(Res& res, const bhttp::fields& from) {
  for (const auto& f : from) res.insert(f.name_string(), f.value());
}

// Writes the response; false when the connection can no longer be used.
asio::awaitable<bool> write_response(beast::tcp_stream& stream, Response& response, bool head, bool keep_alive,
                                     unsigned version) {
  if (!response.stream) {
    bhttp::response<bhttp::string_body> res{response.status, version};
    copy_headers(res, response.headers);
    res.body() = std::move(response.body);
    res.keep_alive(keep_alive);
    res.prepare_payload();
    if (head) {
      bhttp::response_serializer<bhttp::string_body> sr{res};
      auto [ec, n] = co_await bhttp::async_write_header(stream, sr, as_tuple(use_awaitable));
      (void)n;
      co_return !ec;
    }
    auto [ec, n] = co_await bhttp::async_write(stream, res, as_tuple(use_awaitable));
    (void)n;
    co_return !ec;
  }

  bhttp::response<bhttp::buffer_body> res{response.status, version};
  copy_headers(res, response.headers);
  res.keep_alive(keep_alive);
  res.chunked(true);
  res.body().data = nullptr;
  res.body().more = true;
  bhttp::response_serializer<bhttp::buffer_body> sr{res};
  {
    auto [ec, n] = co_await bhttp::async_write_header(stream, sr, as_tuple(use_awaitable));
    (void)n;
    if (ec) co_return false;
  }
  if (head) co_return keep_alive;
  for (;;) {
    // While the body waits for its producer (a git that works, or is
    // stuck), a client that goes is seen within kPeerWatch: the response
    // ends, and with it what produces it.
    auto chunk = co_await response.stream->next_within(kPeerWatch);
    if (!chunk && chunk.error().kind() == platform::ErrorKind::Timeout) {
      if (!peer_closed(stream.socket().native_handle())) continue;
      VESK_LOG_DEBUG(kTarget, "HTTP client went away while its response was being produced");
      co_return false;
    }
    if (!chunk) {
      // An error frame breaks the response: the client must not take a cut
      // body for a whole one.
      VESK_LOG_DEBUG(kTarget, "Response body stream failed", field("error", chunk.error().display()));
      co_return false;
    }
    if (!*chunk) break;
    res.body().data = (*chunk)->data();
    res.body().size = (*chunk)->size();
    res.body().more = true;
    auto [ec, n] = co_await bhttp::async_write(stream, sr, as_tuple(use_awaitable));
    (void)n;
    if (ec && ec != bhttp::error::need_buffer) co_return false;
  }
  res.body().data = nullptr;
  res.body().size = 0;
  res.body().more = false;
  auto [ec, n] = co_await bhttp::async_write(stream, sr, as_tuple(use_awaitable));
  (void)n;
  co_return !ec;
}

bool is_routine(const boost::system::error_code& ec) {
  if (ec.category() == bhttp::make_error_code(bhttp::error::end_of_stream).category())
    return true;  // malformed or incomplete requests
  return ec == asio::error::eof || ec == asio::error::operation_aborted || ec == asio::error::connection_reset ||
         ec == asio::error::broken_pipe || ec == beast::error::timeout;
}

RouteHandler handler_for(const RouteHandlers& h, Route route) {
  switch (route) {
    case Route::OutsideBasePath: return h.outside_base_path;
    case Route::Nip05: return h.nip05;
    case Route::Prs: return h.prs;
    case Route::Git: return h.git;
    case Route::Nip11: return h.nip11;
    case Route::RepositoryPage: return h.repository_page;
    case Route::Metrics: return h.metrics;
    case Route::Icon: return h.icon;
    case Route::Landing: return h.landing;
    case Route::Preflight:
    case Route::WebSocket: break;
  }
  return {};
}

// A refusal in plain text, the form in which error detail reaches clients
// (pages and documents are built from fixed texts and the client's own URL).
bool is_plain_text_error(const Response& response) {
  if (response.stream || static_cast<unsigned>(response.status) < 400) return false;
  auto type = response.headers.find(bhttp::field::content_type);
  return type == response.headers.end() || std::string_view(type->value()).starts_with("text/plain");
}

Response default_response(Route route) {
  if (route == Route::OutsideBasePath)
    return text_response(bhttp::status::not_found, "text/plain; charset=utf-8", "Not Found\n");
  return not_available_response();
}

}  // namespace

asio::awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<const FrontDoor> door) {
  boost::system::error_code pec;
  const tcp::endpoint peer = socket.remote_endpoint(pec);
  const std::string peer_text = endpoint_text(peer);
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;

  for (bool first = true;; first = false) {
    Parser parser;
    parser.header_limit(64 * 1024);
    // The parser would refuse a declared length above its default limit
    // while reading the header, before the route is known. Pushes are as
    // large as the repository, so there is no limit here: bodies are
    // streamed, and a handler that gathers one bounds it (read_all).
    parser.body_limit(boost::none);
    if (!first && buffer.size() == 0) {
      // Kept alive: the next request may come, within a bound.
      stream.expires_after(time_limits::keep_alive_idle());
      auto [iec, got] = co_await stream.async_read_some(buffer.prepare(kIdleRead), as_tuple(use_awaitable));
      buffer.commit(got);
      if (iec) {
        if (iec == beast::error::timeout)
          VESK_LOG_DEBUG(kTarget, "Closed an idle kept-alive HTTP connection", field("peer", peer_text));
        boost::system::error_code sec;
        stream.socket().shutdown(tcp::socket::shutdown_both, sec);
        co_return;
      }
    }
    // The whole header within its bound, however slowly it comes.
    stream.expires_after(time_limits::request_header());
    auto [ec, n] = co_await bhttp::async_read_header(stream, buffer, parser, as_tuple(use_awaitable));
    (void)n;
    // Nothing after the header is bounded here: a body's reads bound
    // themselves, a response or a WebSocket session runs as long as it needs.
    stream.expires_never();
    if (ec == bhttp::error::end_of_stream && buffer.size() == 0) co_return;  // closed between requests
    if (ec == beast::error::timeout) {
      VESK_LOG_DEBUG(kTarget, "HTTP request header not received in time; connection closed", field("peer", peer_text));
      co_return;
    }
    if (ec) {
      if (is_routine(ec)) {
        VESK_LOG_DEBUG(kTarget, "HTTP client connection ended before completion", field("peer", peer_text),
                       field("error", ec.message()));
        if (ec.category() == bhttp::make_error_code(bhttp::error::end_of_stream).category() &&
            ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
          // A malformed request gets a plain 400 before the connection ends.
          Response bad = text_response(bhttp::status::bad_request, "text/plain; charset=utf-8", "Bad Request\n");
          co_await write_response(stream, bad, false, false, 11);
        }
      } else {
        VESK_LOG_ERROR(kTarget, "Failed to handle HTTP request", field("peer", peer_text), field("error", ec.message()));
      }
      boost::system::error_code sec;
      stream.socket().shutdown(tcp::socket::shutdown_both, sec);
      co_return;
    }

    auto& header = parser.get();
    std::string_view target(header.target().data(), header.target().size());
    std::string full_path(target.substr(0, target.find('?')));
    std::optional<std::string> query;
    if (auto q = target.find('?'); q != std::string_view::npos) query = std::string(target.substr(q + 1));
    const Route route = choose_route(door->settings, door->matchers, header.method(), full_path, header);

    if (route == Route::WebSocket) {
      bhttp::request<bhttp::empty_body> upgrade(header.method(), header.target(), header.version());
      for (const auto& f : header) upgrade.insert(f.name_string(), f.value());
      co_await run_websocket_session(std::move(stream), std::move(upgrade), peer, door);
      co_return;
    }

    const bool head = header.method() == bhttp::verb::head;
    const unsigned version = header.version();
    bool keep_alive = header.keep_alive();
    Response response;
    bool body_complete = true;
    if (route == Route::Preflight) {
      response = common_response(bhttp::status::no_content);
    } else {
      auto expect = visible_header(header, bhttp::field::expect);
      ParserBody body(stream, buffer, parser, expect && header_has_token(*expect, "100-continue"), peer_text);
      RouteRequest request;
      request.method = header.method();
      request.path = door->settings.strip_base_path(full_path).value_or(full_path);
      request.full_path = full_path;
      request.query = std::move(query);
      request.headers = header.base();
      request.remote_addr = peer;
      request.body = std::make_unique<BorrowedBody>(body);
      RouteHandler handler = handler_for(door->handlers, route);
      if ((route == Route::Git || route == Route::RepositoryPage) && door->handlers.authorize_private_http) {
        if (auto refusal = co_await door->handlers.authorize_private_http(request)) {
          response = std::move(*refusal);
          handler = nullptr;
        }
      }
      if (handler) {
        response = co_await handler(std::move(request));
      } else if (response.headers.begin() == response.headers.end()) {
        response = default_response(route);
      }
      // An unread body cannot be skipped cheaply: end the connection instead.
      body_complete = body.complete();
    }
    if (!body_complete) keep_alive = false;
    if (is_plain_text_error(response)) response.body = client_text::for_client(kTarget, response.body);
    bool ok = co_await write_response(stream, response, head, keep_alive, version);
    if (!ok || !keep_alive) {
      boost::system::error_code sec;
      stream.socket().shutdown(tcp::socket::shutdown_send, sec);
      co_return;
    }
  }
}

}  // namespace vesk::http
