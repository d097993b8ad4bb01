// The bridge between an authenticated member's WebSocket and the relay: one
// relay session runs on the far end of an in-process pipe, and three pumps
// on the client's executor copy messages both ways and watch the member set.
// The first pump to end decides the outcome and stops the other two.
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <optional>

#include "platform/async/mutex.hpp"
#include "platform/async/notify.hpp"
#include "platform/relay/in_process_pipe.hpp"
#include "src/private/ws_auth.hpp"

namespace vesk::private_::ws_auth {

namespace asio = boost::asio;
namespace pn = platform::nostr;
namespace pr = platform::relay;

namespace {

constexpr std::string_view kBridgeFailed = "private session bridge failed";

std::unexpected<std::string> bridge_fail(std::string text) { return std::unexpected<std::string>(std::move(text)); }

// Shared by the pumps; touched only on the client's executor.
struct BridgeState {
  BridgeState(std::unique_ptr<pr::MessageTransport> c, std::unique_ptr<pr::InProcessTransport> r, PrivateAccess a,
              pn::PublicKey k, AccessChanges ch)
      : client(std::move(c)), relay_side(std::move(r)), access(std::move(a)), key(k), changes(std::move(ch)) {}

  std::unique_ptr<pr::MessageTransport> client;
  std::unique_ptr<pr::InProcessTransport> relay_side;
  // What ended the client's connection, handed on to the relay session so
  // that it logs a member's drop as the routine disconnect it is and a
  // client's protocol error as the error it is, as it does for a client
  // it serves directly.
  std::optional<platform::Error> client_failure;
  PrivateAccess access;
  pn::PublicKey key;
  AccessChanges changes;
  // A close frame and a relayed message must not be written at once.
  platform::async::AsyncMutex client_writes;
  asio::cancellation_signal stop_watch;
  std::optional<SessionResult<void>> outcome;
  int running = 0;
  platform::async::Notify all_done;

  bool member() const { return access.contains(key); }
};

asio::awaitable<void> run_relay(pr::RelayHandle relay, std::unique_ptr<pr::MessageTransport> end,
                                asio::ip::tcp::endpoint client_addr) {
  // The session's outcome is the relay's own business; the bridge sees it
  // only as the far end closing.
  auto served = co_await relay->serve(std::move(end), client_addr);
  (void)served;
}

asio::awaitable<SessionResult<void>> client_to_relay(std::shared_ptr<BridgeState> st) {
  for (;;) {
    auto read = co_await st->client->read();
    if (!read) {
      st->client_failure = read.error();
      co_return bridge_fail(read.error().display());
    }
    if (!*read) {
      // The client's close frame, passed on.
      if (st->member()) co_await st->relay_side->close();
      co_return SessionResult<void>{};
    }
    if (!st->member()) co_return SessionResult<void>{};
    auto written = co_await st->relay_side->write(std::move(**read));
    if (!written) co_return bridge_fail(written.error().display());
  }
}

asio::awaitable<SessionResult<void>> relay_to_client(std::shared_ptr<BridgeState> st) {
  for (;;) {
    auto read = co_await st->relay_side->read();
    if (!read) co_return bridge_fail(read.error().display());
    if (!*read) {
      if (st->member()) {
        auto guard = co_await st->client_writes.lock();
        co_await st->client->close();
      }
      co_return SessionResult<void>{};
    }
    if (!st->member()) co_return SessionResult<void>{};
    auto guard = co_await st->client_writes.lock();
    auto written = co_await st->client->write(std::move(**read));
    if (!written) {
      st->client_failure = written.error();
      co_return bridge_fail(written.error().display());
    }
  }
}

asio::awaitable<SessionResult<void>> watch_membership(std::shared_ptr<BridgeState> st) {
  for (;;) {
    co_await st->changes.changed();
    if (st->member()) continue;
    {
      auto guard = co_await st->client_writes.lock();
      co_await st->client->close();
    }
    co_await st->relay_side->close();
    co_return SessionResult<void>{};
  }
}

// Completion of one pump, on the client's executor.
void pump_done(const std::shared_ptr<BridgeState>& st, std::exception_ptr e, SessionResult<void> r) {
  if (!st->outcome) {
    st->outcome = e ? bridge_fail(std::string(kBridgeFailed)) : std::move(r);
    // Stops the other pumps: pending reads and writes fail at once, and the
    // relay session sees its pipe reset and ends.
    st->stop_watch.emit(asio::cancellation_type::terminal);
    st->client->abort();
    if (e)
      st->relay_side->abort_with(platform::Error(std::string(kBridgeFailed)));
    else if (st->client_failure)
      st->relay_side->abort_with(std::move(*st->client_failure));
    else
      st->relay_side->abort();
  }
  if (--st->running == 0) st->all_done.notify_one();
}

}  // namespace

asio::awaitable<SessionResult<void>> bridge(std::unique_ptr<pr::MessageTransport> client, pr::RelayHandle relay,
                                            asio::ip::tcp::endpoint client_addr, PrivateAccess access,
                                            pn::PublicKey key) {
  if (!relay) co_return bridge_fail("relay is not available");
  // Watching first and checking next, so that a replacement made since the
  // AUTH was answered is not missed.
  AccessChanges changes = access.subscribe();
  if (!access.contains(key)) {
    co_await client->close();
    co_return SessionResult<void>{};
  }
  auto ex = client->executor();
  auto [bridge_end, relay_end] = pr::make_in_process_pair(ex, pr::kInProcessPipeCapacity);

  auto relay_ex = relay_end->executor();
  asio::co_spawn(relay_ex, run_relay(std::move(relay), std::move(relay_end), client_addr), asio::detached);

  auto st = std::make_shared<BridgeState>(std::move(client), std::move(bridge_end), std::move(access), key,
                                          std::move(changes));
  st->running = 3;
  auto done = [st](std::exception_ptr e, SessionResult<void> r) { pump_done(st, e, std::move(r)); };
  asio::co_spawn(ex, client_to_relay(st), done);
  asio::co_spawn(ex, relay_to_client(st), done);
  asio::co_spawn(ex, watch_membership(st), asio::bind_cancellation_slot(st->stop_watch.slot(), done));

  co_await st->all_done.notified();
  SessionResult<void> outcome = std::move(*st->outcome);
  co_return outcome;
}

}  // namespace vesk::private_::ws_auth
