#pragma once
// The reconciliation loop of client.hpp for coroutines: the transport is
// awaited instead of called.
#include <boost/asio/awaitable.hpp>

#include <string>
#include <utility>
#include <vector>

#include "platform/negentropy/client.hpp"

namespace platform::negentropy {

// `transport(Step, std::string_view message_hex)` returns
// `boost::asio::awaitable<Result<std::string>>`: the relay's reply or an
// error (returned unchanged). The message view stays valid until that
// awaitable completes.
template <class AsyncTransport>
boost::asio::awaitable<Result<Summary>> reconcile_async(std::vector<Item> inventory, AsyncTransport transport,
                                                        ClientOptions options = {}) {
  Client client(std::move(inventory), options);
  std::string message = client.initiate();
  Step step = Step::Open;
  for (;;) {
    Result<std::string> reply = co_await transport(step, std::string_view(message));
    if (!reply) co_return std::unexpected(std::move(reply).error());
    auto next = client.reconcile(*reply);
    if (!next) co_return std::unexpected(std::move(next).error());
    if (!*next) co_return client.take_summary();
    message = std::move(**next);
    step = Step::Message;
  }
}

}  // namespace platform::negentropy
