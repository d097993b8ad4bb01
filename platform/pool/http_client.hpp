#pragma once
// A small HTTP/1.1 GET client for documents other servers publish (relay
// information documents). One request per connection, over TCP or the
// pool's TLS setup; redirects are never followed (a 3xx is handed back like
// any other status), the body is bounded, and the whole exchange has one
// time limit.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/error.hpp"

namespace platform::pool {

class TlsClientContext;  // tls_client.hpp

struct HttpGetRequest {
  std::string url;  // http:// or https://
  std::vector<std::pair<std::string, std::string>> headers;
  // When set, the connection goes to these addresses (with the URL's port)
  // without looking the host up; TLS still checks the URL's host.
  std::vector<boost::asio::ip::address> addresses;
  // Connecting, sending and reading the whole response.
  std::chrono::milliseconds timeout{3000};
  // A longer body fails the request.
  std::size_t max_body = 64 * 1024;
};

struct HttpResponse {
  unsigned status = 0;
  // Read only for statuses 200 to 299.
  std::string body;
};

class HttpClient : public std::enable_shared_from_this<HttpClient> {
 public:
  // Null: the default TLS context (system trust store).
  static std::shared_ptr<HttpClient> create(std::shared_ptr<TlsClientContext> tls = nullptr,
                                            std::string user_agent = "vesk-quorl");

  HttpClient(std::shared_ptr<TlsClientContext> tls, std::string user_agent)
      : tls_(std::move(tls)), user_agent_(std::move(user_agent)) {}

  // Fails for a bad URL, a connection or TLS failure, a malformed or too
  // large response (ErrorKind::Io or Protocol), and with ErrorKind::Timeout
  // when the time limit passes.
  boost::asio::awaitable<Result<HttpResponse>> get(HttpGetRequest request);

 private:
  boost::asio::awaitable<Result<HttpResponse>> get_on_strand(HttpGetRequest request);

  std::shared_ptr<TlsClientContext> tls_;
  std::string user_agent_;
};

}  // namespace platform::pool
