#pragma once
// The WebSocket route: completes the upgrade and runs the relay session on
// the connection until it ends.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/empty_body.hpp>

#include <memory>

#include "src/http/routes.hpp"

namespace vesk::http {

// `request` is the upgrade request; the connection is consumed.
asio::awaitable<void> run_websocket_session(boost::beast::tcp_stream stream,
                                            bhttp::request<bhttp::empty_body> request,
                                            asio::ip::tcp::endpoint peer, std::shared_ptr<const FrontDoor> door);

}  // namespace vesk::http
