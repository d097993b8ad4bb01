// ws:// sessions of the network transport.
#include "platform/pool/detail/beast_websocket.hpp"

namespace platform::pool::detail {

using PlainWs = websocket::stream<beast::tcp_stream>;

asio::awaitable<Result<std::unique_ptr<WsConnection>>> connect_plain(WsConnectStep step) {
  auto ws = std::make_unique<PlainWs>(step.executor);
  VESK_CO_TRY_VOID(co_await open_tcp(*ws, step.endpoints, step.options, step.deadline));
  VESK_CO_TRY_VOID(co_await upgrade(*ws, step.url, step.options, step.user_agent, step.deadline));
  co_return std::unique_ptr<WsConnection>(
      std::make_unique<BeastConnection<PlainWs>>(std::move(ws), step.executor, step.options.max_message_size));
}

}  // namespace platform::pool::detail
