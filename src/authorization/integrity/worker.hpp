#pragma once
// The integrity worker: at start a storage pass and an authorization pass
// over the families (or the configured identifiers) with repairs on, then
// every few seconds the check requests that `integrity-check` queued. It
// never ends by itself; the server aborts it at shutdown.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/async/task_group.hpp"
#include "src/authorization/integrity/reconcile.hpp"
#include "src/git/integrity/family_repair_source.hpp"
#include "src/git/integrity/manual_check.hpp"

namespace vesk::git::integrity {

inline constexpr std::chrono::seconds kRequestPollInterval{5};

struct IntegrityWorker {
  std::filesystem::path git_root;
  std::vector<std::string> startup_identifiers;
  std::shared_ptr<FamilyRepairSource> repair_source;
  std::shared_ptr<authorization_integrity::AuthoritativeEvents> events;
  std::chrono::steady_clock::duration poll_interval = kRequestPollInterval;
};

boost::asio::awaitable<void> run_integrity_worker(IntegrityWorker worker);
void spawn_integrity_worker(platform::async::TaskGroup& tasks, IntegrityWorker worker);

// One tick of the request loop: loads, runs and consumes the queued
// requests. `consumed` remembers requests whose files could not be deleted.
boost::asio::awaitable<void> process_manual_requests(const IntegrityWorker& worker, ConsumedRequests& consumed);

}  // namespace vesk::git::integrity
