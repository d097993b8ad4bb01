/*
 * Brings a relay server up on a socket and takes it down again. start parses the address, binds it
 * and passes the acceptor to start_with_listener, which settles the config, builds the RelayServer
 * on the heap and lets assemble fill in its parts. run_until then races the accept loop against
 * the shutdown awaitable, stops the remaining tasks and writes the final snapshots. The one
 * RelayServer behind the handle is the state all these steps share, so it must stay alive until
 * the last save is done.
 */
#include "src/app/server.hpp"

#include <charconv>
#include <chrono>
#include <filesystem>
#include <variant>

#include <boost/asio/this_coro.hpp>

#include "platform/async/channel.hpp"
#include "platform/async/runtime.hpp"
#include "platform/base/log.hpp"
#include "src/app/server_assembly.hpp"
#include "src/git/data_directory_lock.hpp"
#include "src/git/migration/run.hpp"
#include "src/http/endpoint_text.hpp"

namespace vesk::server {

namespace asio = boost::asio;
using asio::ip::tcp;

std::string format_address(const tcp::endpoint& ep) { return http::endpoint_text(ep); }

// Splits the text into host and port and accepts it only if both parse completely. In "[::1]:80"
// the bracket closes at index 4, so the host is the 3 characters from index 1 and the port starts
// at index 6.
platform::Result<tcp::endpoint> parse_socket_address(std::string_view text) {
  std::string host;
  std::string_view port;
  if (text.starts_with("[")) {
    auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
      return platform::fail("invalid socket address syntax", platform::ErrorKind::InvalidInput);
    host = std::string(text.substr(1, close - 1));
    port = text.substr(close + 2);
  } else {
    // The last colon separates the port, so "::1:80" splits into "::1" and "80"; the family check
    // below then refuses it for its missing brackets.
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos)
      return platform::fail("invalid socket address syntax", platform::ErrorKind::InvalidInput);
    host = std::string(text.substr(0, colon));
    port = text.substr(colon + 1);
  }
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  // A bracketed address must be IPv6 and a bare one IPv4 ("::1:80" is ambiguous).
  if (ec || (text.starts_with("[") != addr.is_v6()))
    return platform::fail("invalid socket address syntax", platform::ErrorKind::InvalidInput);
  unsigned value = 0;
  auto r = std::from_chars(port.data(), port.data() + port.size(), value);
  // from_chars stops at the first non-digit, so the end pointer is compared to refuse "80x". 65535
  // passes and 65536 does not; 0 passes too and lets the system choose a port.
  if (port.empty() || r.ec != std::errc() || r.ptr != port.data() + port.size() || value > 65535)
    return platform::fail("invalid socket address syntax", platform::ErrorKind::InvalidInput);
  return tcp::endpoint(addr, static_cast<unsigned short>(value));
}

// The advice texts are string literals, so the string_view in each entry stays valid after the
// return.
std::vector<ServerDataDirectory> server_data_directories(const config::Config& config,
                                                         const std::filesystem::path& git_root) {
  std::vector<ServerDataDirectory> dirs{
      {git::git_data_directory(git_root), "stop it first, or give this server its own --git-data-path"}};
  const std::filesystem::path relay(config.relay_data_path);
  // The in-memory store keeps nothing in the relay data directory.
  if (config.database_backend != config::DatabaseBackend::Memory && !git::same_directory(relay, git_root))
    dirs.push_back({git::relay_data_directory(relay), "stop it first, or give this server its own --relay-data-path"});
  return dirs;
}

asio::awaitable<platform::Result<RelayServer::Handle>> RelayServer::start(config::Config config) {
  auto parsed = parse_socket_address(config.bind_address);
  if (!parsed)
    co_return platform::fail(std::move(parsed).error().context("invalid bind address '" + config.bind_address + "'"));
  auto ex = co_await asio::this_coro::executor;
  tcp::acceptor listener(ex);
  boost::system::error_code ec;
  // Each step runs only while ec is clear, so the first failure is the one reported.
  listener.open(parsed->protocol(), ec);
  // Set before bind, so that a restart can take the port while old connections are still in
  // TIME_WAIT.
  if (!ec) listener.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) listener.bind(*parsed, ec);
  if (!ec) listener.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    // Most likely the port of a server on the same data: then that is the
    // refusal (a look at its lock, nothing written).
    if (ec == asio::error::address_in_use) {
      // Borrows config, which therefore must not be moved until the job is done. The git data
      // directory is asked first, so its holder is the one named if both are held.
      auto look = [&config]() -> std::optional<platform::Error> {
        for (const auto& [dir, advice] : server_data_directories(config, config.effective_git_data_path()))
          if (auto holder = git::data_directory_holder(dir)) return git::data_directory_busy(*holder, dir.path, advice);
        return std::nullopt;
      };
      auto busy = co_await platform::async::run_blocking(std::move(look));
      // With no holder found, some other program has the port and the plain bind error below is
      // returned.
      if (busy) co_return platform::fail(std::move(*busy));
    }
    platform::Error err(ec.message(), platform::ErrorKind::Io);
    err.context("failed to bind " + format_address(*parsed));
    co_return platform::fail(std::move(err));
  }
  co_return co_await start_with_listener(std::move(config), std::move(listener));
}

asio::awaitable<platform::Result<RelayServer::Handle>> RelayServer::start_with_listener(config::Config config,
                                                                                      Listener listener) {
  boost::system::error_code ec;
  auto local = listener.local_endpoint(ec);
  if (ec) {
    platform::Error err(ec.message(), platform::ErrorKind::Io);
    err.context("read the listener's address");
    co_return platform::fail(std::move(err));
  }
  config.bind_address = format_address(local);
  // Needs the real address from the line before, and must precede validate so that the check sees
  // the final domain.
  if (config.domain.empty()) config.domain = config.bind_address;
  VESK_CO_TRY_VOID(config.validate());

  auto handle = std::make_unique<RelayServer>();
  // Refers to the heap object, so it stays valid when the handle itself is moved.
  RelayServer& server = *handle;
  // Computed before the next line moves config away.
  server.effective_git_data_path = config.effective_git_data_path();
  server.config = std::move(config);
  server.listener.emplace(std::move(listener));
  // Must exist before assemble, which spawns its tasks into this group.
  server.background = std::make_unique<platform::async::TaskGroup>(co_await asio::this_coro::executor);
  VESK_CO_TRY_VOID(co_await assemble(server));
  // Calling an empty std::function would throw later in run_until; here it becomes an ordinary
  // start error.
  if (!server.accept_loop)
    co_return platform::fail("the relay server assembly left no accept loop", platform::ErrorKind::Other);
  co_return std::move(handle);
}

namespace {

struct SignalWon {};
using RaceOutcome = std::variant<SignalWon, platform::Result<void>>;

// An empty save function means there is nothing to write. A failed save is logged and not
// returned, so it neither stops the next snapshot nor changes the server's result.
asio::awaitable<void> save_snapshot(const std::function<platform::Result<void>(const std::filesystem::path&)>& save,
                                    std::filesystem::path path, const char* saved, const char* failed) {
  if (!save) co_return;
  auto job = [&save, path = std::move(path)] { return save(path); };
  auto r = co_await platform::async::run_blocking(std::move(job));
  if (r) VESK_LOG_INFO("vesk_quorl::server", saved);
  else VESK_LOG_ERROR("vesk_quorl::server", std::string(failed) + r.error().display());
}

}  // namespace

asio::awaitable<platform::Result<void>> RelayServer::run_until(Handle handle, asio::awaitable<void> shutdown) {
  RelayServer& server = *handle;
  VESK_LOG_INFO("vesk_quorl::server", "Starting HTTP server on " + server.config.bind_address);
  auto ex = co_await asio::this_coro::executor;

  // The race: whichever finishes first decides, the other is cancelled and
  // awaited before anything else is stopped.
  platform::Result<void> result;
  {
    // Two slots let both racers deliver even if they finish together; only the first outcome is
    // read.
    auto [tx, rx] = platform::async::bounded_channel<RaceOutcome>(2);
    platform::async::TaskGroup race(ex);
    race.spawn("accept loop", [&server, tx]() -> asio::awaitable<void> {
      // The acceptor is moved out of the server here, so a handle can be run once.
      auto r = co_await server.accept_loop(std::move(*server.listener));
      (void)tx.try_send(RaceOutcome{std::move(r)});
    });
    // Borrows the shutdown parameter, which lives in this coroutine's frame; the group is
    // therefore shut down before the function goes on.
    race.spawn("shutdown signal", [&shutdown, tx]() -> asio::awaitable<void> {
      co_await std::move(shutdown);
      (void)tx.try_send(RaceOutcome{SignalWon{}});
    });
    auto first = co_await rx.recv();
    co_await race.shutdown();
    // After a signal, result keeps its default value, which is success.
    if (first && std::holds_alternative<SignalWon>(*first)) {
      VESK_LOG_INFO("vesk_quorl::server", "Shutdown signal received, cleaning up...");
    } else if (first) {
      result = std::move(std::get<platform::Result<void>>(*first));
    } else {
      result = platform::fail("the accept loop ended without a result");
    }
  }

  // Tasks are stopped before the saves below, so that the final snapshots are taken after the
  // background work has been wound down.
  if (server.background) co_await server.background->stop_each_in_order();
  if (server.checkpoint) co_await checkpoint::CheckpointTask::shutdown(std::move(*server.checkpoint));
  if (server.stop_deletion_cleanup) co_await server.stop_deletion_cleanup();

  std::filesystem::path dir(server.effective_git_data_path);
  // Reached after an accept-loop failure as well as after a signal, so both ways out keep the held
  // events.
  co_await save_snapshot(server.snapshots.save_purgatory, dir / checkpoint::kPurgatorySnapshotFile,
                         "Purgatory state saved to disk", "Failed to save purgatory state: ");
  co_await save_snapshot(server.snapshots.save_rejected_events, dir / checkpoint::kRejectedEventsSnapshotFile,
                         "Rejected events cache saved to disk", "Failed to save rejected events cache: ");
  // Returned only now, so that an accept-loop error does not cut the shutdown short.
  co_return result;
}

}  // namespace vesk::server
