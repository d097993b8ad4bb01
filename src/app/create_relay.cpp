/*
 * Builds a relay from the configuration, with either LMDB or in-memory stores behind it. Control
 * runs in a fixed order: main database, lifecycle stores, repository locks, write policy, relay,
 * and last the optional deletion runtime. The policy factory receives the opened stores, so it can
 * run only once they exist, and the deletion service is asked for only after the factory has run.
 * The policy is wrapped before the relay gets it, so refusal texts are rewritten on their way to
 * clients. A store that fails to open ends the creation with its error.
 */
#include "src/app/create_relay.hpp"

#include <filesystem>

#include "corvex/known_events.hpp"
#include "pellam/memory_database.hpp"
#include "platform/async/runtime.hpp"
#include "platform/base/log.hpp"
#include "src/nostr/lifecycle/lifecycle_database.hpp"
#include "src/util/client_text.hpp"

namespace vesk::relay_server {

namespace asio = boost::asio;

namespace {

constexpr const char* kTarget = "vesk_quorl::server";
constexpr std::size_t kMemoryCapacity = 100000;

asio::awaitable<platform::Result<std::shared_ptr<corvex::Corvex>>> open_main_database(const config::Config& config) {
  if (config.database_backend == config::DatabaseBackend::Memory) {
    VESK_LOG_INFO(kTarget, "Using in-memory database (no persistence)");
    pellam::MemoryOptions options;
    // The store itself does not act on deletion requests (NIP-09) or requests to vanish (NIP-62);
    // their records are kept in the separate tombstone store.
    options.process_nip09 = false;
    options.process_nip62 = false;
    co_return std::make_shared<pellam::MemoryDatabase>(pellam::MemoryStore(kMemoryCapacity, options));
  }
  std::filesystem::path dir(config.relay_data_path);
  // The directory has to exist before LMDB can open an environment in it, so a failure here ends
  // the start before any open is tried.
  VESK_CO_TRY_VOID(co_await nostr::lifecycle::create_database_directory(dir, "Failed to create LMDB directory"));
  VESK_LOG_INFO(kTarget, "Using LMDB backend at: " + dir.string());
  auto opened = co_await nostr::lifecycle::open_lmdb_database(dir, "Failed to open LMDB database at");
  if (!opened) co_return opened;
  // The write policy asks it what is stored before reading the store. (The
  // in-memory store is not wrapped: it drops its oldest events on its own.)
  co_return std::make_shared<corvex::KnownEvents>(std::move(*opened));
}

// The tombstone, holding and replaceable-history stores of the backend, in
// that order.
asio::awaitable<platform::Result<void>> open_lifecycle_stores(const config::Config& config, RelayStores& stores) {
  // Fills the caller's stores in place. On the LMDB path a failure can leave the earlier members
  // set; create_relay then returns the error and drops them with its unfinished runtime.
  if (config.database_backend == config::DatabaseBackend::Memory) {
    stores.tombstones = std::make_shared<nostr::lifecycle::Tombstones>(nostr::lifecycle::Tombstones::in_memory());
    stores.holding = std::make_shared<nostr::lifecycle::HoldingStore>(nostr::lifecycle::HoldingStore::in_memory());
    stores.history = std::make_shared<nostr::lifecycle::ReplaceableHistoryStore>(
        nostr::lifecycle::ReplaceableHistoryStore::in_memory());
    co_return platform::Result<void>{};
  }
  std::filesystem::path relay_dir(config.relay_data_path);
  VESK_CO_TRY(auto tombstones, co_await nostr::lifecycle::Tombstones::open_lmdb(relay_dir));
  stores.tombstones = std::make_shared<nostr::lifecycle::Tombstones>(std::move(tombstones));
  // The holding store also takes the git data path, because its archives lie there and not under
  // the relay data directory.
  VESK_CO_TRY(auto holding,
              co_await nostr::lifecycle::HoldingStore::open_lmdb(relay_dir, config.effective_git_data_path()));
  stores.holding = std::make_shared<nostr::lifecycle::HoldingStore>(std::move(holding));
  VESK_CO_TRY(auto history, co_await nostr::lifecycle::ReplaceableHistoryStore::open_lmdb(relay_dir));
  stores.history = std::make_shared<nostr::lifecycle::ReplaceableHistoryStore>(std::move(history));
  co_return platform::Result<void>{};
}

// The policy's refusals reach clients in OK messages: their texts pass the
// client-text boundary, the prefix stays as the policy chose it.
class ClientTextPolicy final : public platform::relay::WritePolicy {
 public:
  // The relay is given only this wrapper, so a WritePolicy method that is not forwarded here does
  // not reach the inner policy. Methods that return a policy result pass it through for_client;
  // those returning a flag or an epoch are forwarded unchanged.
  explicit ClientTextPolicy(std::shared_ptr<platform::relay::WritePolicy> inner) : inner_(std::move(inner)) {}

  asio::awaitable<platform::relay::PolicyResult> admit_event(const platform::nostr::Event& event,
                                                             const asio::ip::tcp::endpoint& sender) override {
    auto result = co_await inner_->admit_event(event, sender);
    for_client(result);
    co_return result;
  }
  asio::awaitable<std::optional<platform::relay::PolicyResult>> admit_event_ahead(
      const platform::nostr::Event& event, const asio::ip::tcp::endpoint& sender,
      const platform::relay::PendingSaves& earlier) override {
    auto result = co_await inner_->admit_event_ahead(event, sender, earlier);
    // An empty optional carries no text and is handed on as it is, so the relay still sees that
    // the inner policy gave no result here.
    if (result) for_client(*result);
    co_return result;
  }
  bool accepts_ahead_of_saves(const platform::nostr::Event& event) const override {
    return inner_->accepts_ahead_of_saves(event);
  }
  std::optional<platform::relay::PolicyResult> admit_event_at_once(const platform::nostr::Event& event,
                                                                  const asio::ip::tcp::endpoint& sender) override {
    auto result = inner_->admit_event_at_once(event, sender);
    if (result) for_client(*result);
    return result;
  }
  bool admits_ahead_of_saves(const platform::nostr::Event& event) const override {
    return inner_->admits_ahead_of_saves(event);
  }
  bool orders_later_admissions(const platform::nostr::Event& event) const override {
    return inner_->orders_later_admissions(event);
  }
  std::uint64_t admission_epoch() const override { return inner_->admission_epoch(); }
  std::uint64_t saved_epoch() const override { return inner_->saved_epoch(); }
  asio::awaitable<std::optional<platform::relay::PolicyResult>> recheck_saved(
      const platform::nostr::Event& event) override {
    auto result = co_await inner_->recheck_saved(event);
    if (result) for_client(*result);
    co_return result;
  }

 private:
  static void for_client(platform::relay::PolicyResult& result) {
    // PolicyResult is a variant, and only its PolicyAnswer alternative has a message to rewrite;
    // with another alternative get_if returns null and the result stays untouched.
    if (auto* answer = std::get_if<platform::relay::PolicyAnswer>(&result))
      answer->message = client_text::for_client(kPolicyTarget, answer->message);
  }

  static constexpr const char* kPolicyTarget = "vesk_quorl::policy";
  std::shared_ptr<platform::relay::WritePolicy> inner_;
};

}  // namespace

platform::relay::RelayLimits relay_limits(const config::Config& config) {
  platform::relay::RelayLimits limits;
  // Without the option, the default that RelayLimits itself sets stays in force.
  if (config.max_connections) limits.max_connections = static_cast<std::size_t>(*config.max_connections);
  limits.max_subscriptions = static_cast<std::size_t>(config.relay_max_subscriptions);
  limits.events_per_minute = 60;
  limits.max_event_size = static_cast<std::size_t>(config.relay_max_event_size_bytes);
  limits.filter_limit = static_cast<std::size_t>(config.relay_filter_limit);
  limits.handshake_timeout = std::chrono::seconds(10);
  // Fixed at 5 * 1024 * 1024 = 5,242,880, independent of relay_max_event_size_bytes: raising that
  // option alone does not raise this limit.
  limits.max_message_size = 5 * 1024 * 1024;
  limits.max_subscription_id_length = 250;
  limits.max_filters = 20;
  limits.max_subscription_bytes = 5 * 1024 * 1024;
  limits.max_negentropy_subscriptions = 10;
  limits.max_negentropy_items = 50000;
  return limits;
}

asio::awaitable<platform::Result<RelayRuntime>> create_relay(const config::Config& config,
                                                             std::shared_ptr<platform::relay::WritePolicy> policy) {
  // Adapts a ready-made policy to the factory form; the stores are ignored. No deletion service is
  // passed on, so runtime.deletion stays null on this path.
  PolicyFactory given = [policy](const RelayStores&) { return policy; };
  auto created = co_await create_relay(config, std::move(given));
  co_return created;
}

// config is held by reference and read again after suspension points, so the caller must keep it
// alive until the coroutine has finished.
asio::awaitable<platform::Result<RelayRuntime>> create_relay(const config::Config& config, PolicyFactory make_policy,
                                                             DeletionServiceSource deletion_service) {
  VESK_LOG_INFO(kTarget, "Configuring nostr relay with QUORL-01 validation...");
  RelayRuntime runtime;
  // From here on a failed open returns at once, and the runtime destroys whatever stores it
  // already holds.
  VESK_CO_TRY(runtime.stores.database, co_await open_main_database(config));
  VESK_CO_TRY_VOID(co_await open_lifecycle_stores(config, runtime.stores));

  auto archive = config.archive_config();
  if (archive.archive_all || !archive.whitelist.empty())
    VESK_LOG_INFO(kTarget, std::string("QUORL-05 archive mode enabled: archive_all=") +
                               (archive.archive_all ? "true" : "false") +
                               ", whitelist_entries=" + std::to_string(archive.whitelist.size()) +
                               ", read_only=" + (archive.read_only ? "true" : "false"));
  auto repositories = config.repository_config();
  if (!repositories.whitelist.empty())
    VESK_LOG_INFO(kTarget, "Repository whitelist enabled: whitelist_entries=" +
                               std::to_string(repositories.whitelist.size()));
  // Set before the policy is built, because the factory may take the locks from the stores. The
  // sweep below captures its own shared pointer, which keeps the locks alive while it runs as
  // blocking work; its result is discarded and does not decide whether the relay starts.
  runtime.stores.repository_lifecycle =
      config.database_backend == config::DatabaseBackend::Memory
          ? nostr::lifecycle::RepositoryLifecycleLocks::in_memory()
          : nostr::lifecycle::RepositoryLifecycleLocks::for_git_data_path(config.effective_git_data_path());
  // What an earlier run left holds nothing back any more.
  auto sweep = [locks = runtime.stores.repository_lifecycle] { return locks->remove_unused_lock_files(); };
  (void)co_await platform::async::run_blocking(std::move(sweep));
  // By now each member of RelayStores is set, so the factory may copy any of these pointers.
  std::shared_ptr<platform::relay::WritePolicy> policy = std::make_shared<ClientTextPolicy>(make_policy(runtime.stores));
  // Copied before the next line moves the pointer away. The runtime and the relay thus share one
  // wrapper, and a caller using runtime.write_policy also gets the rewritten texts.
  runtime.write_policy = policy;
  runtime.relay = platform::relay::Relay::create(runtime.stores.database, std::move(policy), relay_limits(config));
  // An empty source and a source that returns null have the same effect: runtime.deletion stays
  // null. The source must be called after make_policy, which is what builds the service. The
  // deletion runtime shares the holding store the policy was given, not a second one opened on the
  // same data.
  if (auto service = deletion_service ? deletion_service() : nullptr)
    runtime.deletion = std::make_shared<nostr::lifecycle::deletion::DeletionRuntime>(
        std::move(service), runtime.stores.holding, config.holding_retention_secs,
        config.holding_cleanup_interval_secs);
  VESK_LOG_INFO(kTarget, "Relay configured with QUORL-01 validation for domain: " + config.service_address());
  co_return runtime;
}

}  // namespace vesk::relay_server
