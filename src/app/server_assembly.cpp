#include "src/app/server_assembly.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <future>
#include <memory>
#include <system_error>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>

#include "platform/async/runtime.hpp"
#include "platform/base/log.hpp"
#include "platform/nostr/tags.hpp"
#include "src/app/audit_cleanup.hpp"
#include "src/app/crash_leftovers.hpp"
#include "src/app/create_relay.hpp"
#include "src/app/maintenance_tasks.hpp"
#include "src/app/purgatory_upkeep.hpp"
#include "src/app/server.hpp"
#include "src/app/server_front_door.hpp"
#include "src/authorization/integrity/worker.hpp"
#include "src/git/data_pair.hpp"
#include "src/git/integrity/family_inspection.hpp"
#include "src/git/migration/run.hpp"
#include "src/git/staging/worker.hpp"
#include "src/git/storage/local_git_storage.hpp"
#include "src/http/git/push/receive_pack.hpp"
#include "src/http/git/push/receive_pack_wiring.hpp"
#include "src/http/prs/push.hpp"
#include "src/http/server.hpp"
#include "src/metrics/lifecycle.hpp"
#include "src/nostr/lifecycle/deletion/deletion_service.hpp"
#include "src/nostr/policy/git_data_services.hpp"
#include "src/nostr/policy/nip34_write_policy.hpp"
#include "src/nostr/policy/nostr_promotion_hooks.hpp"
#include "src/nostr/policy/purgatory_held_events.hpp"
#include "src/nostr/relay_identity.hpp"
#include "src/nostr/relay_identity_publication.hpp"
#include "src/private/mode.hpp"
#include "src/promotion/promotion.hpp"
#include "src/promotion/repository_sync.hpp"
#include "src/purgatory/sync/context.hpp"
#include "src/purgatory/sync/throttle.hpp"
#include "src/purgatory/upload_recovery.hpp"
#include "src/quorl06/cleanup.hpp"
#include "src/quorl06/receive.hpp"
#include "src/sync/manager/sync_manager.hpp"
#include "src/sync/support/rejected_index.hpp"
#include "src/util/client_text.hpp"
#include "src/util/test_seams.hpp"

namespace vesk::server {

namespace asio = boost::asio;
using platform::log::field;

namespace {

constexpr const char* kTarget = "vesk_quorl::server";
constexpr std::chrono::seconds kCheckpointInterval{60};
constexpr std::chrono::seconds kServedViewQueryLimit{30};

void info(const std::string& message) { VESK_LOG_INFO(kTarget, message); }

// Creates a data directory with its parents, mode 0777 before the umask.
platform::Result<void> create_data_directory(const std::filesystem::path& dir, std::string_view what) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (!ec && !std::filesystem::is_directory(dir, ec) && !ec)
    ec = std::make_error_code(std::errc::not_a_directory);
  if (ec)
    return platform::fail(platform::Error(ec.message(), platform::ErrorKind::Io)
                              .context(std::string(what) + " " + dir.string()));
  return {};
}

// Takes the locks of the server's data directories and marks them as a
// pair. Nothing is created before the paths are judged and the directories
// that exist are locked: a refused start leaves no directory or holder file
// behind.
platform::Result<void> take_data_directories(RelayServer& server, const std::filesystem::path& git_root) {
  std::optional<std::filesystem::path> relay;
  if (server.config.database_backend != config::DatabaseBackend::Memory) relay = server.config.relay_data_path;
  VESK_TRY_VOID(git::check_data_layout(relay, git_root));
  const auto dirs = server_data_directories(server.config, git_root);
  // A server on either directory is the refusal, whatever the other is.
  for (const auto& [dir, advice] : dirs)
    if (auto holder = git::data_directory_holder(dir))
      return platform::fail(git::data_directory_busy(*holder, dir.path, advice));
  if (relay) VESK_TRY_VOID(git::check_data_pair(*relay, git_root, git::DataUse::Serve));
  std::vector<bool> existed;
  for (const auto& d : dirs) {
    std::error_code ec;
    existed.push_back(std::filesystem::is_directory(d.directory.path, ec));
  }
  // The directories there first, then the new ones: a lock refused on an
  // existing one leaves nothing made.
  for (const bool existing : {true, false})
    for (std::size_t i = 0; i < dirs.size(); ++i) {
      if (existed[i] != existing) continue;
      const auto& [dir, advice] = dirs[i];
      if (!existing)
        VESK_TRY_VOID(create_data_directory(
            dir.path, dir.path == git_root ? "create Git data directory" : "Failed to create LMDB directory"));
      VESK_TRY(auto lock, git::lock_data_directory(dir, "serve", advice));
      server.data_locks.push_back(std::move(lock));
    }
  // Before anything else of the start writes there: the deletion-request
  // watermark, written far later, tells the next start that this one got
  // past the marking.
  if (relay) VESK_TRY_VOID(git::mark_data_pair(*relay, git_root));
  return {};
}

// Whether the path's metadata can be read (a missing snapshot means nothing
// to restore).
bool has_metadata(const std::filesystem::path& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

// The held events of the last checkpoint that the deletion gate still
// admits: a request recorded after the file was written keeps its targets
// out, as it would keep out a copy sent again.
asio::awaitable<void> restore_purgatory(const PurgatoryUpkeep& upkeep, std::filesystem::path file,
                                        nostr::lifecycle::DeletionGate* gate) {
  if (!upkeep.restore_from_disk || !has_metadata(file)) co_return;
  auto restored = co_await upkeep.restore_from_disk(file, gate);
  // Success is logged by the purgatory itself ("Restored purgatory state from disk").
  if (!restored)
    VESK_LOG_WARN(kTarget, "Failed to restore purgatory state: " + restored.error().display() + ", starting empty");
}

// The refused-events index with what the last run saved of it.
asio::awaitable<std::shared_ptr<sync::RejectedEventsIndex>> open_rejected_events_index(
    const config::Config& config, std::optional<sync::SyncMetrics> metrics, std::filesystem::path file) {
  auto index = sync::RejectedEventsIndex::with_metrics(std::chrono::seconds(config.rejected_hot_cache_duration_secs),
                                                       std::chrono::seconds(config.rejected_cold_index_expiry_secs),
                                                       std::move(metrics));
  if (!has_metadata(file)) co_return index;
  auto job = [index, file] { return index->restore_from_disk(file); };
  auto restored = co_await platform::async::run_blocking(std::move(job));
  if (!restored)
    VESK_LOG_WARN("vesk_quorl::sync",
                  "Failed to restore rejected events index: " + restored.error().display() + ", starting empty");
  else
    VESK_LOG_INFO("vesk_quorl::sync", "Restored rejected events index from disk");
  co_return index;
}

// The purgatory fetch's context: fetched objects go to a promotion pass
// with the recovery-only hooks; in private mode the confirmed peers get
// this relay's credential.
std::shared_ptr<purgatory::sync::RealSyncContext> make_sync_context(
    const RelayServer& server, const relay_server::RelayRuntime& runtime,
    const std::shared_ptr<nostr::policy::Nip34WritePolicy>& nip34, const std::optional<private_::PrivateMode>& mode) {
  const std::filesystem::path git_root(server.effective_git_data_path);
  purgatory::sync::SyncContextParts parts;
  parts.git_data_path = git_root;
  parts.own_domain = server.config.service_address();
  parts.naughty_list = server.git_naughty_list;
  parts.allow_non_global_targets = server.config.sync_allow_non_global_targets;
  if (mode) {
    parts.quorl08_peers = mode->peers;
    parts.owner_keys = mode->credential_keys;
  }
  auto hooks = nip34 ? git::sync::NostrPurgatoryPromotionHooks::recovery_only(nip34, *server.purgatory) : nullptr;
  git::sync::Broadcast broadcast = [relay = runtime.relay](const platform::nostr::Event& e) {
    return relay->broadcast(e);
  };
  git::sync::PromotionEnv env{git_root, runtime.stores.database, *server.purgatory, std::move(broadcast),
                              std::move(hooks)};
  // A fetch, and the promotion of what is already here (at start, say),
  // begin on their own: after the deletion requests in line.
  env.start = nostr::lifecycle::PromotionStart::AfterRequests;
  parts.promote = [env = std::move(env)](std::filesystem::path repo)
      -> asio::awaitable<platform::Result<purgatory::sync::PromotionSummary>> {
    auto result = co_await git::sync::process_newly_available_git_data(std::move(repo), {}, env);
    co_return purgatory::sync::PromotionSummary{result.states_released, result.prs_released, result.repos_synced,
                                                std::move(result.errors)};
  };
  return std::make_shared<purgatory::sync::RealSyncContext>(*server.purgatory, runtime.stores.database,
                                                            std::move(parts));
}

// Built outside any coroutine: g++ 12 destroys the temporaries of a
// default argument twice inside one, which would release the shared clock
// of the throttle's options one time too often.
std::shared_ptr<purgatory::sync::ThrottleManager> make_sync_throttle(asio::any_io_executor executor) {
  return purgatory::sync::ThrottleManager::create(std::move(executor), purgatory::sync::kFetchPassesInFlight,
                                                  purgatory::sync::kFetchPassStartsPerWindow);
}

// Soft expiry's question whether a stored announcement still serves a held
// repository's view. Called on the blocking pool by the purgatory clean-up:
// it waits there for the query on the runtime; a failed query keeps the view.
purgatory::ServedViewCheck served_view_check(corvex::SharedCorvex database, asio::any_io_executor executor) {
  return [database, executor](const platform::nostr::PublicKey& owner, std::string_view identifier) {
    platform::nostr::Filter filter;
    filter.add_kind(30617).add_author(owner).add_tag('d', std::string(identifier));
    auto pending = asio::co_spawn(executor, database->query(std::move(filter)), asio::use_future);
    // A runtime that is stopping may never answer: then keep the view.
    if (pending.wait_for(kServedViewQueryLimit) != std::future_status::ready) return true;
    auto found = pending.get();
    if (!found) return true;
    return std::any_of(found->begin(), found->end(),
                       [&](const platform::nostr::Event& e) { return platform::nostr::identifier(e) == identifier; });
  };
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
  // Answers to clients name none of the server's directories.
  client_text::add_server_root(storage.root());
  client_text::add_server_root(config.relay_data_path);
  std::error_code cwd_error;
  if (auto cwd = std::filesystem::current_path(cwd_error); !cwd_error) client_text::add_server_root(cwd);
  // Held for as long as the server runs; everything after writes there.
  auto lock = [&server, root = storage.root()] { return take_data_directories(server, root); };
  VESK_CO_TRY_VOID(co_await platform::async::run_blocking(std::move(lock)));
  // No git of an earlier run may write there while its leftovers go.
  auto earlier = [root = storage.root()] { return end_processes_of_earlier_runs(root); };
  VESK_CO_TRY_VOID(co_await platform::async::run_blocking(std::move(earlier)));
  // Before anything of this run writes there (the migration included).
  auto leftovers = [root = storage.root(), relay = std::filesystem::path(config.relay_data_path)] {
    return remove_crash_leftovers(root, relay);
  };
  (void)co_await platform::async::run_blocking(std::move(leftovers));

  // Backups are retired only once the integrity inspection vouches for their family.
  auto migrate = [root = storage.root()] {
    const git::integrity::GitFamilyInspector inspector;
    return git::migration::run_storage_migration(root, {&inspector, {}});
  };
  VESK_CO_TRY(auto counters, co_await platform::async::run_blocking(std::move(migrate)));
  (void)counters;
  info("Git identifier-family storage migration completed");
  info("Git object backend: local identifier families");
  // The family write locks are made on first use; their gauge shows from now.
  metrics::record_family_lock_entries(0);

  // Built whether or not metrics are served, so that every subsystem can
  // record into it; only the front door leaves it out when disabled.
  // The sync families only when metrics are served; the server keeps them
  // for the sync engine.
  metrics::Metrics::RegisterSync register_sync;
  if (config.metrics_enabled)
    register_sync = [&server](metrics::Registry& registry) -> platform::Result<void> {
      VESK_TRY(auto families, sync::SyncMetrics::register_(registry));
      server.sync_metrics = std::move(families);
      return {};
    };
  server.metrics =
      metrics::Metrics::create(config.metrics_connection_per_ip_abuse_threshold, git_root, register_sync);
  if (config.metrics_enabled) {
    info("Metrics enabled on /metrics endpoint");
    info("Repository count will be updated on each metrics request");
  } else {
    info("Metrics disabled");
  }

  server.purgatory = std::make_shared<purgatory::Purgatory>(server.effective_git_data_path);
  info("Purgatory initialized for event coordination");
  server.git_naughty_list = sync::NaughtyListTracker::with_defaults();
  PurgatoryUpkeep upkeep = purgatory_upkeep(server.purgatory);
  upkeep.expire_git_naughty_domains = [naughty = server.git_naughty_list] { (void)naughty->expire_old_entries(); };

  // The contributor endpoint's lock table exists in every start; its sweep
  // runs, lock-free, only with the endpoint on and before any request.
  auto prs_locks = quorl06::receive::new_repo_init_locks();
  if (config.quorl06_enable) {
    auto sweep = [root = git_root] { return quorl06::cleanup::scan_on_startup(root); };
    const auto swept = co_await platform::async::run_blocking(std::move(sweep));
    if (swept.repositories != 0 || swept.submitter_dirs != 0)
      info("QUORL-06 /prs/ startup recovery: removed " + std::to_string(swept.repositories) + " zero-ref repo(s), " +
           std::to_string(swept.submitter_dirs) + " empty submitter dir(s)");
  }
  auto prs_cleanup = std::make_shared<quorl06::receive::PrsPathCleanup>(git_root, prs_locks);

  // The admission policy over the main store and the shared purgatory, with
  // the deletion service as its gate and its handler of kinds 5 and 62.
  std::shared_ptr<nostr::policy::Nip34WritePolicy> nip34;
  std::shared_ptr<nostr::lifecycle::deletion::DeletionService> deletion;
  relay_server::PolicyFactory make_policy = [&](const relay_server::RelayStores& stores) {
    nostr::policy::Nip34WritePolicy::Dependencies deps;
    deps.database = stores.database;
    deps.config = config;
    deps.git_data_path = git_root.string();
    deps.purgatory = nostr::policy::PurgatoryHeldEvents::create(*server.purgatory);
    nostr::lifecycle::deletion::DeletionContext context;
    context.config = config;
    context.database = stores.database;
    context.purgatory = deps.purgatory;
    context.tombstones = stores.tombstones;
    context.holding = stores.holding;
    context.repository_lifecycle = stores.repository_lifecycle;
    context.history = stores.history;
    context.git_data_path = git_root;
    context.prs_locks = prs_locks;
    if (auto keys = config.relay_owner_keys()) context.relay_owner = keys->public_key();
    deletion = nostr::lifecycle::deletion::DeletionService::create(std::move(context));
    deps.deletion = deletion;
    if (private_mode)
      deps.private_member = [access = private_mode->access](const platform::nostr::PublicKey& key) {
        return access.contains(key);
      };
    deps.repository_sync = git::sync::make_repository_sync();
    auto slot = std::make_shared<std::weak_ptr<nostr::policy::Nip34WritePolicy>>();
    nostr::policy::install_git_data_services(deps, slot, *server.purgatory);
    nip34 = nostr::policy::Nip34WritePolicy::create(std::move(deps));
    *slot = nip34;
    return nip34;
  };
  relay_server::DeletionServiceSource deletion_source = [&deletion] { return deletion; };
  auto created = co_await relay_server::create_relay(config, std::move(make_policy), std::move(deletion_source));
  if (!created) co_return platform::fail(std::move(created).error().context("failed to create relay runtime"));
  relay_server::RelayRuntime runtime = std::move(*created);
  info("Relay created with NIP-34 validation for domain: " + config.service_address());
  if (nip34) nip34->set_local_relay(runtime.relay);
  // Once the gate exists, before anything reads the held events.
  co_await restore_purgatory(upkeep, git_root / checkpoint::kPurgatorySnapshotFile, deletion.get());
  if (runtime.deletion) VESK_CO_TRY_VOID(co_await runtime.deletion->run_startup_tasks());
  bind_standard_pr_refs_cleanup(upkeep, server.purgatory, runtime.stores.repository_lifecycle,
                                runtime.stores.database);

  if (upkeep.upload_placeholders) {
    auto recover = [root = git_root, placeholders = upkeep.upload_placeholders] {
      git::storage::LocalGitStorage recovery_storage(root);
      return git::staging::recover_pending_uploads(recovery_storage, *placeholders);
    };
    auto recovered = co_await platform::async::run_blocking(std::move(recover));
    if (!recovered) co_return platform::fail(std::move(recovered).error().context("failed to recover staged upload expiry"));
  }

  auto identity = nostr::relay_identity::build(config);
  if (!identity) co_return platform::fail(std::move(identity).error().context("failed to build relay-owner identity events"));
  auto plan = co_await nostr::relay_identity::prepare(config, *runtime.relay, *runtime.stores.database,
                                                      deletion.get(), std::move(*identity));
  if (!plan)
    co_return platform::fail(std::move(plan).error().context("failed to prepare relay-owner identity publication"));

  server.purgatory->set_prs_cleanup_ctx(purgatory::PrsCleanupCtx{git_root.string(), prs_locks, prs_cleanup});
  server.purgatory->set_served_view_check(
      served_view_check(runtime.stores.database, co_await asio::this_coro::executor));

  if (!config.relay_owner_keys())
    VESK_LOG_WARN(kTarget, "Relay owner key unavailable; outbound QUORL-08 credentials disabled");

  // The sync manager's refused-events index, with what the last run saved.
  server.rejected_events =
      co_await open_rejected_events_index(config, server.sync_metrics, git_root / sync::kRejectedEventsCacheFile);
  sync::SyncManager::Args sync_args;
  sync_args.bootstrap_relay = config.sync_bootstrap_relay_url;
  sync_args.service_domain = config.service_address();
  sync_args.database = runtime.stores.database;
  sync_args.write_policy = nip34;
  sync_args.purgatory = server.purgatory;
  sync_args.local_relay = runtime.relay;
  sync_args.config = config;
  sync_args.rejected_index = server.rejected_events;
  sync_args.metrics = server.sync_metrics;
  if (private_mode) {
    sync_args.private_access = private_mode->access;
    sync_args.quorl08_peers = private_mode->peers;
  }
  auto sync_manager = sync::SyncManager::create(std::move(sync_args));
  if (!sync_manager) co_return platform::fail(std::move(sync_manager).error().context("failed to build the sync manager"));
  if (config.sync_bootstrap_relay_url)
    info("Starting proactive sync with bootstrap relay: " + sync::redact_url_userinfo(*config.sync_bootstrap_relay_url));
  else
    info("Proactive sync enabled (will discover relays from stored announcements)");

  if (upkeep.get_all_identifiers && upkeep.enqueue_sync_immediate) {
    auto identifiers = upkeep.get_all_identifiers();
    info("Re-queueing " + std::to_string(identifiers.size()) + " restored repositories for sync");
    for (const auto& id : identifiers) upkeep.enqueue_sync_immediate(id);
  }
  if (nip34) nip34->set_rejected_events_index(server.rejected_events);

  // Background tasks, in their fixed order.
  nostr::relay_identity::spawn_user_index_publication(config, std::move(*plan), runtime.relay, deletion,
                                                      *server.background);
  server.background->spawn("sync manager", sync::SyncManager::run(std::move(*sync_manager)));
  server.snapshots.save_purgatory = upkeep.save_to_disk;
  server.snapshots.save_rejected_events = [index = server.rejected_events](const std::filesystem::path& path) {
    return index->save_to_disk(path);
  };
  server.checkpoint.emplace(checkpoint::CheckpointTask::start(
      co_await asio::this_coro::executor, test_seams::duration("checkpoint").value_or(kCheckpointInterval),
      checkpoint::snapshot_job(server.effective_git_data_path, server.snapshots)));
  info("Crash-safe sync-state checkpoint task started");

  auto staging_storage = git::storage::LocalGitStorage(git_root);
  server.background->spawn("staging worker",
                           git::staging::worker::run_worker(std::move(staging_storage), prs_cleanup));

  if (upkeep.cleanup || upkeep.cleanup_standard_pr_refs) {
    const auto cleanup_every = test_seams::duration("purgatory_cleanup").value_or(kPurgatoryCleanupInterval);
    server.background->spawn("purgatory cleanup", run_purgatory_cleanup_loop(upkeep, cleanup_every));
    info("Purgatory cleanup task started (60s interval)");
  }
  if (upkeep.cleanup_expired_events) {
    server.background->spawn("expired purgatory events",
                             run_expired_events_loop(upkeep, kExpiredEventsInterval, kExpiredEventsKeep));
    info("Expired event cleanup task started (24h interval, keeps 7 days)");
  }
  server.background->spawn("audit cleanup",
                           audit_cleanup::run_audit_cleanup_loop(runtime.stores.database, git_root,
                                                                 runtime.stores.repository_lifecycle));
  info("Audit event cleanup task started (30m interval, removes events >2h old)");

  // The sync context serves both the integrity worker and, after it, the
  // background fetch of held repositories' missing objects.
  server.sync_context = make_sync_context(server, runtime, nip34, private_mode);
  git::integrity::spawn_integrity_worker(
      *server.background, {git_root, config.startup_integrity_identifiers, server.sync_context, server.sync_context});
  info("Git storage and authorization-integrity worker started");

  server.sync_throttle = make_sync_throttle(co_await asio::this_coro::executor);
  server.sync_throttle->set_context(server.sync_context);
  server.sync_throttle->set_git_naughty_list(server.git_naughty_list);
  purgatory::Purgatory::start_sync_loop(*server.background, *server.purgatory, server.sync_context,
                                        server.sync_throttle, server.git_naughty_list);
  info("Purgatory sync loop started (1s interval)");
  if (runtime.deletion) {
    auto executor = co_await asio::this_coro::executor;
    auto cleanup = std::make_shared<nostr::lifecycle::deletion::DeletionCleanupTask>(
        runtime.deletion->spawn_cleanup_task(std::move(executor)));
    server.stop_deletion_cleanup = [cleanup]() -> asio::awaitable<void> {
      nostr::lifecycle::deletion::DeletionCleanupTask task = std::move(*cleanup);
      co_await nostr::lifecycle::deletion::DeletionCleanupTask::shutdown(std::move(task));
    };
  }

  FrontDoorParts parts;
  parts.relay = runtime.relay;
  parts.git_data_path = git_root;
  parts.repository_lifecycle = runtime.stores.repository_lifecycle;
  if (config.metrics_enabled) parts.metrics = server.metrics;
  // Pushes: authorised against the stored and held events, then the
  // promotion pass stores and broadcasts what the new objects complete.
  std::shared_ptr<git::sync::PurgatoryPromotionHooks> push_hooks;
  if (nip34)
    push_hooks = git::sync::NostrPurgatoryPromotionHooks::git_push(nip34, server.rejected_events, runtime.relay,
                                                                   *server.purgatory);
  git::sync::Broadcast push_broadcast = [relay = runtime.relay](const platform::nostr::Event& e) {
    return relay->broadcast(e);
  };
  git::sync::PromotionEnv push_env{git_root, runtime.stores.database, *server.purgatory, std::move(push_broadcast),
                                   std::move(push_hooks)};
  if (config.quorl06_enable) {
    // A contributor push marks no promotion before its pass: the pass
    // begins after the deletion requests in line.
    git::sync::PromotionEnv prs_env = push_env;
    prs_env.start = nostr::lifecycle::PromotionStart::AfterRequests;
    quorl06::receive::PrsPushServices prs{git_root, prs_locks, config.service_address(), std::move(prs_env),
                                          parts.metrics, deletion};
    parts.prs_receive_pack = quorl06::receive::make_prs_receive_pack_handler(std::move(prs));
  }
  parts.receive_pack =
      git::handlers::make_receive_pack_handler(git::handlers::standard_receive_pack_services(std::move(push_env)));
  auto door = build_front_door(config, std::move(parts));
  if (private_mode) {
    // The same front door with its two private-mode gates.
    auto gated = std::make_shared<http::FrontDoor>(*door);
    private_::install_private_mode(*gated, config, *private_mode);
    door = std::move(gated);
  }
  server.accept_loop = [door](Listener listener) -> asio::awaitable<platform::Result<void>> {
    auto served = co_await http::run_server_on_listener(std::move(listener), door);
    co_return served;
  };
  co_return platform::Result<void>{};
}

}  // namespace vesk::server
