#include "src/server_assembly.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <system_error>

#include <boost/asio/this_coro.hpp>

#include "platform/async/runtime.hpp"
#include "platform/base/log.hpp"
#include "src/audit_cleanup.hpp"
#include "src/git/migration/run.hpp"
#include "src/git/staging/worker.hpp"
#include "src/git/storage/local_git_storage.hpp"
#include "src/http/server.hpp"
#include "src/nostr/policy/admission_unavailable.hpp"
#include "src/nostr/relay_identity.hpp"
#include "src/private/mode.hpp"
#include "src/relay_server/create_relay.hpp"
#include "src/server.hpp"

namespace vesk::server {

namespace asio = boost::asio;

namespace {

constexpr const char* kTarget = "vesk_quorl::server";

void info(const std::string& message) { VESK_LOG_INFO(kTarget, message); }

// Creates the git data directory with its parents, mode 0777 before the umask.
platform::Result<void> create_git_data_directory(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (!ec && !std::filesystem::is_directory(dir, ec) && !ec)
    ec = std::make_error_code(std::errc::not_a_directory);
  if (ec)
    return platform::fail(platform::Error(ec.message(), platform::ErrorKind::Io)
                              .context("create Git data directory " + dir.string()));
  return {};
}

std::shared_ptr<const http::FrontDoor> front_door(const config::Config& config,
                                                  platform::relay::RelayHandle relay,
                                                  const std::optional<metrics::Metrics>& metrics,
                                                  const std::optional<private_::PrivateMode>& private_mode) {
  auto door = std::make_shared<http::FrontDoor>();
  door->settings = http::FrontDoorSettings::from_config(config);
  door->relay = std::move(relay);
  if (metrics) {
    auto m = *metrics;
    door->websocket.on_connect = [m](const asio::ip::address& ip) { m.connections().on_connect(ip); };
    door->websocket.on_disconnect = [m](const asio::ip::address& ip, std::chrono::duration<double>) {
      m.connections().on_disconnect(ip);
    };
  }
  if (private_mode) private_::install_private_mode(*door, config, *private_mode);
  return door;
}

}  // namespace

asio::awaitable<platform::Result<void>> assemble(RelayServer& server) {
  const config::Config& config = server.config;
  const std::filesystem::path git_root(server.effective_git_data_path);

  std::optional<private_::PrivateMode> private_mode;
  if (config.private_mode) {
    VESK_CO_TRY(auto mode, private_::start_private_mode(config));
    private_mode = std::move(mode);
  }

  info("Configuration loaded and validated: " + config.bind_address);
  info("Public service: " + config.service_address());
  info("Relay name: " + config.relay_name());
  info("Git data directory: " + server.effective_git_data_path);
  info("Relay data directory: " + config.relay_data_path);
  info("Database backend: " + std::string(config::to_string(config.database_backend)));

  git::storage::LocalGitStorage storage(git_root);
  auto make_root = [root = storage.root()] { return create_git_data_directory(root); };
  VESK_CO_TRY_VOID(co_await platform::async::run_blocking(std::move(make_root)));

  auto migrate = [root = storage.root()] { return git::migration::run_storage_migration(root); };
  VESK_CO_TRY(auto counters, co_await platform::async::run_blocking(std::move(migrate)));
  (void)counters;
  info("Git identifier-family storage migration completed");
  info("Git object backend: local identifier families");

  if (config.metrics_enabled) {
    server.metrics = metrics::Metrics::create(config.metrics_connection_per_ip_abuse_threshold, git_root);
    info("Metrics enabled on /metrics endpoint");
    info("Repository count will be updated on each metrics request");
  } else {
    info("Metrics disabled");
  }

  auto policy = std::make_shared<nostr::policy::AdmissionUnavailable>();
  auto created = co_await relay_server::create_relay(config, policy);
  if (!created) co_return platform::fail(std::move(created).error().context("failed to create relay runtime"));
  relay_server::RelayRuntime runtime = std::move(*created);
  info("Relay created with NIP-34 validation for domain: " + config.service_address());

  auto identity = nostr::relay_identity::build(config);
  if (!identity) co_return platform::fail(std::move(identity).error().context("failed to build relay-owner identity events"));
  // No relay-pool client in this build: the user-index relays cannot be
  // reached, so the identity is seeded locally; no deletion lifecycle
  // either, so no stored deletion request can cover it.
  auto plan = co_await nostr::relay_identity::prepare(config, *runtime.relay, *runtime.stores.database, nullptr,
                                                      std::move(*identity), false);
  if (!plan)
    co_return platform::fail(std::move(plan).error().context("failed to prepare relay-owner identity publication"));

  if (!config.relay_owner_keys())
    VESK_LOG_WARN(kTarget, "Relay owner key unavailable; outbound QUORL-08 credentials disabled");

  // Background tasks, in their fixed order; the checkpoint is started by the
  // caller once the snapshot writers are known.
  auto staging_storage = git::storage::LocalGitStorage(git_root);
  server.background->spawn("staging worker",
                           git::staging::worker::run_worker(std::move(staging_storage), nullptr));
  server.background->spawn("audit cleanup",
                           audit_cleanup::run_audit_cleanup_loop(runtime.stores.database, git_root, nullptr));
  info("Audit event cleanup task started (30m interval, removes events >2h old)");

  auto door = front_door(config, runtime.relay, server.metrics, private_mode);
  server.accept_loop = [door](Listener listener) -> asio::awaitable<platform::Result<void>> {
    co_return co_await http::run_server_on_listener(std::move(listener), door);
  };
  co_return platform::Result<void>{};
}

}  // namespace vesk::server
